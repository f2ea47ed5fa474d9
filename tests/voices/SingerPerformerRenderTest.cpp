// The performer's block rendering: idling, listening to the lead frames, sung-on vowels, staggered breaths,
// the re-sung lead, and what a listener hears of it.

#include "voices/SingerPerformer.h"

#include "analysis/PitchTracker.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/PerformerTestUtil.h"
#include "voices/LeadSource.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace quillmora {
namespace {

using namespace test;

// The median ignores single octave slips of the tracker. Tracker frames are counted at 100 per
// second, so 0.3 s skips the first 30, and unvoiced frames, marked by 0 Hz, are left out. Without
// a voiced frame the result is 0, which callers must rule out before taking a logarithm.
float medianHz(const std::vector<float>& audio, double rate, double fromSeconds) {
    std::vector<float> hz, clarity;
    trackPitch(audio, rate, hz, clarity);
    std::vector<float> voiced;
    for (std::size_t k = static_cast<std::size_t>(fromSeconds * 100.0); k < hz.size(); ++k)
        if (hz[k] > 0.0f)
            voiced.push_back(hz[k]);
    if (voiced.empty())
        return 0.0f;
    std::nth_element(voiced.begin(), voiced.begin() + static_cast<std::ptrdiff_t>(voiced.size() / 2), voiced.end());
    return voiced[voiced.size() / 2];
}

// 440 Hz is MIDI note 69, or 6900 cents. For 220 Hz and note 57 this gives -1200 + 6900 - 5700 =
// 0; a positive result means sharp.
float centsBetween(float hz, float midi) { return 1200.0f * std::log2(hz / 440.0f) + 6900.0f - 100.0f * midi; }

TEST(PerformerRender, AnIdleSingerWritesExactZerosAndKeepsItsVibratoMoving) {
    PerformerRig rig;
    SingerPerformer& p = *rig.performer;
    const float phase = p.vibratoPhase;
    // The buffer starts at 1 so that zeros can only come from the singer writing them, not from
    // samples it left untouched.
    std::fill(rig.out.begin(), rig.out.end(), 1.0f);
    const int calls = 100;
    for (int c = 0; c < calls; ++c) {
        rig.step(64);
        for (int i = 0; i < 64; ++i)
            ASSERT_EQ(rig.out[static_cast<std::size_t>(i)], 0.0f);
    }
    // The vibrato runs on while idle: 100 calls of 64 samples are 0.133 s, or 0.8 cycles at 6 Hz.
    // Only the fraction of a cycle is kept, hence the floor.
    float expected = phase + static_cast<float>(calls) * (64.0f / 48000.0f) * p.vibratoRate;
    expected -= std::floor(expected);
    EXPECT_NEAR(p.vibratoPhase, expected, 1e-4f);
    EXPECT_TRUE(p.renderer.isIdle());
}

TEST(PerformerRender, ASungNoteFadesBackToExactZeros) {
    PerformerRig rig;
    SingerPerformer& p = *rig.performer;
    rig.sing(57.0f);
    EXPECT_GT(rig.run(0.3), 0.01f);
    EXPECT_TRUE(p.sounding);
    // Both events carry the start of the coming block, so the release and the silence take effect
    // together in the next call.
    p.pushEvent(releaseEvent(rig.ctx.blockStart, 60.0f));
    p.pushEvent(phonemeEvent(rig.ctx.blockStart, Phoneme::SIL));
    rig.run(0.5);
    // The level must reach exactly 0, not merely get small, because the block after it is compared
    // with exact zeros.
    EXPECT_EQ(p.level, 0.0f);
    EXPECT_FALSE(p.sounding);
    const float* out = rig.step();
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(out[i], 0.0f);
}

TEST(PerformerRender, SingsTheNoteAtItsPitch) {
    PerformerRig rig;
    rig.sing(57.0f, Phoneme::AA);
    std::vector<float> audio;
    for (int c = 0; c < 48000 / 64; ++c) {
        const float* o = rig.step();
        audio.insert(audio.end(), o, o + 64);
    }
    // The first 0.3 s are skipped so that the scoop and settling at the onset do not pull the
    // median. Note 57 is 220 Hz, where the 25 cents allowed below are about 3 Hz.
    const float hz = medianHz(audio, 48000.0, 0.3);
    ASSERT_GT(hz, 0.0f);
    EXPECT_LT(std::fabs(centsBetween(hz, 57.0f)), 25.0f);
    EXPECT_NEAR(rig.performer->level, 1.0f, 0.01f);
    EXPECT_LT(std::fabs(rig.performer->pitchErrorCents), 40.0f);
}

TEST(PerformerRender, ASungOnVowelReplacesEveryTractWithoutALeadVoice) {
    const std::vector<std::pair<SingOn, std::uint8_t>> vowels{
        {SingOn::Aah, 0}, {SingOn::Ooh, 10}, {SingOn::Oh, 8}, {SingOn::Mm, 15}};
    for (const auto& [singOn, tract] : vowels) {
        PerformerRig rig;
        rig.ctx.singOn = singOn;
        SingerPerformer& p = *rig.performer;
        p.pushEvent(noteEvent(0, 60.0f));
        // Consonants are in the list on purpose: a sung-on vowel replaces their tracts too. The
        // whole weight lies on the first slot, so the sound is that one tract with nothing blended
        // in.
        for (const Phoneme ph : {Phoneme::L, Phoneme::AA, Phoneme::M, Phoneme::V, Phoneme::IY, Phoneme::B, Phoneme::R}) {
            p.pushEvent(phonemeEvent(rig.ctx.blockStart, ph));
            rig.step();
            EXPECT_EQ(p.vowels, (std::array<std::uint8_t, 3>{tract, tract, tract})) << phonemeInfo(ph).name;
            EXPECT_EQ(p.vowelWeights, (std::array<float, 3>{1.0f, 0.0f, 0.0f})) << phonemeInfo(ph).name;
        }
    }
}

TEST(PerformerRender, WordsSingTheConsonantTractThenTheLeadFramesVowel) {
    std::vector<ArticFrame> frames(16);
    // All frames are alike, so the result does not depend on which one the performer picks.
    for (ArticFrame& f : frames) {
        f.clarity = 0.9f;
        f.vowelTract = {4, 7, 0};
        f.vowelWeight = {0.6f, 0.3f, 0.1f};
    }
    const LeadFrameView view{frames.data(), 16, 192, 15};
    PerformerRig rig;
    rig.ctx.lead = &view;
    SingerPerformer& p = *rig.performer;
    p.pushEvent(noteEvent(0, 60.0f));
    p.pushEvent(phonemeEvent(0, Phoneme::N));
    rig.step();
    // The consonant's own tract fills the three slots although a clear lead frame is at hand; the
    // frame's vowel takes over only with the AA that follows.
    EXPECT_EQ(p.vowels, (std::array<std::uint8_t, 3>{16, 16, 16}));
    p.pushEvent(phonemeEvent(rig.ctx.blockStart, Phoneme::AA));
    rig.step();
    EXPECT_EQ(p.vowels, frames[0].vowelTract) << "a clear lead frame colours the vowel";
    EXPECT_EQ(p.vowelWeights, frames[0].vowelWeight);
}

TEST(PerformerRender, TheLeadFrameFollowsTheBlockLatencyAndDelay) {
    constexpr int kCapacity = 64;
    std::vector<ArticFrame> ring(kCapacity);
    // Frames 36 to 99 are exactly the 64 that the ring can hold. The tract number k % 11 marks
    // each frame, so that picking a neighbour would show.
    for (std::int64_t k = 36; k <= 99; ++k) {
        ArticFrame& f = ring[static_cast<std::size_t>(k % kCapacity)];
        f.clarity = 1.0f;
        const auto t = static_cast<std::uint8_t>(k % 11);
        f.vowelTract = {t, t, t};
    }
    const LeadFrameView view{ring.data(), kCapacity, 100, 99};
    EXPECT_EQ(view.frame(40).vowelTract[0], 40 % 11);
    EXPECT_EQ(view.frame(0).vowelTract[0], 36 % 11) << "limited to the oldest frame held";
    EXPECT_EQ(view.frame(500).vowelTract[0], 99 % 11) << "limited to the newest";
    const LeadFrameView empty{};
    EXPECT_EQ(empty.frame(3), ArticFrame{});

    PerformerRig rig;
    rig.ctx.lead = &view;
    SingerPerformer& p = *rig.performer;
    p.pushEvent(noteEvent(0, 60.0f));
    p.pushEvent(phonemeEvent(0, Phoneme::AA));
    struct Case {
        std::int64_t blockStart;
        std::int32_t latency;
        std::int64_t frame;
    };
    // The frame is the one nearest to block start minus latency, at 100 samples a frame. (6234 -
    // 200) / 100 gives 60, 6249 gives 62 and 6250 already 63. Position 90000 lies past the newest
    // frame and is held at 99; 100 and the negative 5000 - 9000 are held at 36.
    for (const Case c : {Case{6234, 200, 60}, Case{6249, 0, 62}, Case{6250, 0, 63}, Case{90000, 0, 99},
                         Case{100, 0, 36}, Case{5000, 9000, 36}}) {
        rig.ctx.blockStart = c.blockStart;
        rig.ctx.leadLatency = c.latency;
        rig.step();
        EXPECT_EQ(p.vowels[0], c.frame % 11) << c.blockStart << " " << c.latency;
    }

    // The delay slews towards the lateness by a quarter of the call per call.
    rig.ctx.leadLatency = 0;
    PerformanceEvent late = phonemeEvent(rig.ctx.blockStart, Phoneme::AA);
    late.lateSamples = 1000;
    p.pushEvent(late);
    rig.step();
    // A quarter of a 64-sample call is 16. Ten calls make 160, and the 80 after them would pass
    // 1000, so the delay has to stop at its target instead of overshooting.
    EXPECT_FLOAT_EQ(p.delay, 16.0f);
    for (int c = 0; c < 9; ++c)
        rig.step();
    EXPECT_FLOAT_EQ(p.delay, 160.0f);
    for (int c = 0; c < 80; ++c)
        rig.step();
    EXPECT_FLOAT_EQ(p.delay, 1000.0f);
    p.answerDelay = 2000.0f;
    rig.step();
    // A later target does not make the delay jump: it goes on from 1000 by the same 16 samples.
    EXPECT_FLOAT_EQ(p.delay, 1016.0f);
}

TEST(PerformerRender, FollowingTheLeadMixesTheThreeStrongestVowelBins) {
    std::vector<ArticFrame> frames(8);
    for (ArticFrame& f : frames) {
        f.clarity = 0.9f;
        f.rms = 0.2f;
        f.vowelTract = {7, 4, 7}; // both parts of tract 7 count
        f.vowelWeight = {0.3f, 0.45f, 0.25f};
    }
    const LeadFrameView view{frames.data(), 8, 192, 7};
    PerformerRig rig;
    rig.ctx.lead = &view;
    rig.ctx.followLead = true;
    // The reference equals the frames' rms, so the follow level should settle at 1.
    rig.ctx.leadReference = 0.2f;
    rig.sing(60.0f);
    // One second gives the smoothed weights and levels time to settle before they are compared.
    rig.run(1.0);
    const SingerPerformer& p = *rig.performer;
    EXPECT_EQ(p.vowels[0], 7);
    EXPECT_EQ(p.vowels[1], 4);
    EXPECT_EQ(p.vowels[2], 0) << "ties go to the earlier bin";
    // Weights are summed by tract before ranking: 0.3 + 0.25 = 0.55 puts tract 7 ahead of tract 4,
    // which has the largest single weight of 0.45. Ranking the frame's entries one by one would
    // give the opposite order.
    EXPECT_NEAR(p.vowelWeights[0], 0.55f, 1e-3f);
    EXPECT_NEAR(p.vowelWeights[1], 0.45f, 1e-3f);
    EXPECT_NEAR(p.vowelWeights[2], 0.0f, 1e-6f);
    EXPECT_NEAR(p.followLevel, 1.0f, 1e-3f);
    EXPECT_GT(p.level, 0.9f);
}

TEST(PerformerRender, TheLeadsSibilanceIsFollowedBrieflyAndOnlyWhereAllowed) {
    std::vector<ArticFrame> frames(4);
    for (ArticFrame& f : frames) {
        f.phoneme = Phoneme::S;
        f.rms = 0.05f;
        f.sBand = 0.1f;
    }
    const LeadFrameView view{frames.data(), 4, 192, 3};
    // Each case gets a fresh rig, so no fade carries over from the one before. The configure step
    // runs last and can override the settings above it. No note is pushed: the hiss follows the
    // lead without one.
    const auto followed = [&](auto configure, double seconds) {
        PerformerRig rig;
        rig.ctx.lead = &view;
        rig.ctx.followLead = true;
        rig.ctx.leadReference = 0.05f;
        configure(rig.ctx);
        rig.run(seconds);
        return rig.performer->renderer.followVoices;
    };
    const auto plain = [](PerformerContext&) {};
    const auto start = followed(plain, 0.01);
    EXPECT_GT(start[0].target, 0.5f);
    EXPECT_EQ(start[1].target, 0.0f);
    EXPECT_LT(followed(plain, 0.6)[0].target, 0.01f) << "a held hiss fades after 0.22 s";
    // Each of the next three cases changes one setting only, so each is shown to block the hiss by
    // itself: a drone section, an inactive singer and a sung-on vowel.
    EXPECT_EQ(followed([](PerformerContext& c) { c.droneSection = true; }, 0.01)[0].target, 0.0f);
    EXPECT_EQ(followed([](PerformerContext& c) { c.active = false; }, 0.01)[0].target, 0.0f);
    EXPECT_EQ(followed([](PerformerContext& c) { c.singOn = SingOn::Ooh; }, 0.01)[0].target, 0.0f);
}

// Seconds of each breathing state change over `seconds` of a held note.
std::vector<std::pair<SingerPerformer::Breathing, double>> breathTimes(PerformerRig& rig, double seconds) {
    std::vector<std::pair<SingerPerformer::Breathing, double>> changes;
    SingerPerformer& p = *rig.performer;
    rig.sing(57.0f);
    SingerPerformer::Breathing last = p.breathing;
    const int calls = static_cast<int>(seconds * rig.rate / 64);
    for (int c = 0; c < calls; ++c) {
        rig.step();
        // The state is read once per call, so times are exact to one call, about 1.3 ms at 48 kHz.
        // The limits of 0.004 s used on the differences are three such calls.
        if (p.breathing != last) {
            last = p.breathing;
            changes.emplace_back(last, static_cast<double>(rig.ctx.blockStart) / rig.rate);
        }
    }
    return changes;
}

TEST(PerformerRender, StaggeredBreathsTakeTheSingerOutForAboutHalfASecond) {
    PerformerRig rig;
    rig.setStaggerSeconds(1.0f);
    rig.ctx.staggerAllowed = true;
    rig.ctx.macros.breath = 0.5f;
    // The interval has to be read before singing, because the breath replaces it with the next
    // one. It may differ from the 1.0 asked for, hence the range check.
    const float interval = rig.performer->staggerSeconds;
    ASSERT_GT(interval, 0.7f);
    ASSERT_LT(interval, 1.3f);

    // Even an interval of 1.3 s plus the 0.53 s of a breath ends well within 2.4 s.
    const auto changes = breathTimes(rig, 2.4);
    using B = SingerPerformer::Breathing;
    ASSERT_GE(changes.size(), 4u);
    EXPECT_EQ(changes[0].first, B::BreathingOut);
    EXPECT_NEAR(changes[0].second, interval, 0.03);
    EXPECT_EQ(changes[1].first, B::Breath);
    EXPECT_NEAR(changes[1].second - changes[0].second, 0.12, 0.004);
    EXPECT_EQ(changes[2].first, B::ComingBack);
    EXPECT_NEAR(changes[2].second - changes[1].second, 0.26, 0.004);
    EXPECT_EQ(changes[3].first, B::Singing);
    // The whole absence is 0.12 s going out, 0.26 s of breath and about 0.15 s coming back.
    EXPECT_NEAR(changes[3].second - changes[0].second, 0.53, 0.01);
    EXPECT_EQ(rig.performer->breathCounter, 1);
    EXPECT_FLOAT_EQ(rig.performer->staggerSeconds, BreathModel::staggerInterval(rig.persona, 1));
}

TEST(PerformerRender, NoStaggeredBreathsInSmallSectionsOrWithoutTheBreathMacro) {
    // Each round withholds one of the two conditions: first the permission, with the macro at 0.8,
    // then the macro, at 0.02 with permission given. At an interval of 0.5 s, two seconds would
    // otherwise hold a breath.
    for (const bool allowed : {false, true}) {
        PerformerRig rig;
        rig.setStaggerSeconds(0.5f);
        rig.ctx.staggerAllowed = allowed;
        rig.ctx.macros.breath = allowed ? 0.02f : 0.8f;
        EXPECT_TRUE(breathTimes(rig, 2.0).empty()) << allowed;
        EXPECT_FLOAT_EQ(rig.performer->staggerGain, 1.0f);
    }
}

TEST(PerformerRender, ToneChangesRedesignTheEqualiserAndItsFactors) {
    PerformerRig rig;
    SingerPerformer& p = *rig.performer;
    rig.sing(48.0f);
    rig.ctx.tone = VoiceTone::Operatic;
    rig.ctx.voiceKind = VoiceKind::Men;
    rig.step();
    const ToneSettings men = toneSettings(VoiceTone::Operatic, VoiceKind::Men);
    EXPECT_EQ(p.tone, VoiceTone::Operatic);
    EXPECT_EQ(p.toneEq.activeSections, men.bandCount);
    EXPECT_FLOAT_EQ(p.formantShift, men.formantShift);
    EXPECT_FLOAT_EQ(p.breathScale, men.breathScale);
    // Only the voice kind changes here, which must be enough to redesign the settings even though
    // the tone stays Operatic.
    rig.ctx.voiceKind = VoiceKind::Women;
    rig.step();
    EXPECT_EQ(p.toneKind, VoiceKind::Women);
    EXPECT_FLOAT_EQ(p.formantShift, toneSettings(VoiceTone::Operatic, VoiceKind::Women).formantShift);
    rig.ctx.tone = VoiceTone::Natural;
    rig.step();
    EXPECT_EQ(p.toneEq.activeSections, 0);
    EXPECT_FLOAT_EQ(p.formantShift, 1.0f);
    // The equaliser was redesigned in the middle of a note, so its output is checked for values
    // that are not finite.
    for (int i = 0; i < 64; ++i)
        ASSERT_TRUE(std::isfinite(rig.out[static_cast<std::size_t>(i)]));
}

TEST(PerformerRender, CaptureReservesEachCallAndStaysSilentFromUnits) {
    PerformerRig rig;
    SingerPerformer& p = *rig.performer;
    p.capturing = true;
    rig.sing(57.0f);
    std::vector<int> positions;
    for (int c = 0; c < 4; ++c) {
        rig.step(400);
        positions.push_back(p.capturePosition);
    }
    // Each call reserves its 400 samples even though it writes only silence. The third call starts
    // over at the beginning instead of going on to 1200.
    EXPECT_EQ(positions, (std::vector<int>{400, 800, 400, 800}));
    EXPECT_GT(*std::max_element(rig.out.begin(), rig.out.begin() + 400), 0.0f);
    for (const float s : p.capture)
        ASSERT_EQ(s, 0.0f);
}

TEST(PerformerRender, SingingFromUnitsAllocatesNothing) {
    PerformerRig rig;
    rig.setStaggerSeconds(0.3f);
    rig.ctx.staggerAllowed = true;
    SingerPerformer& p = *rig.performer;
    // The counter comes after the rig is built and set up, so that only pushing events and
    // rendering are counted.
    const AllocationCounter counter;
    for (int phrase = 0; phrase < 4; ++phrase) {
        // Event times are counted from the current block start, since the clock runs on between
        // phrases. The last lies 40000 samples in, inside the second that is rendered at 48 kHz.
        const std::int64_t t = rig.ctx.blockStart;
        p.pushEvent(phonemeEvent(t, Phoneme::S));
        p.pushEvent(phonemeEvent(t + 2000, Phoneme::AY));
        p.pushEvent(noteEvent(t + 2000, 55.0f + static_cast<float>(phrase)));
        p.pushEvent(phonemeEvent(t + 30000, Phoneme::T));
        p.pushEvent(releaseEvent(t + 30000));
        p.pushEvent(breathEvent(t + 40000));
        // Switching the tone on each phrase brings the equaliser's redesign under the allocation
        // check, and the call size alternates between 64 and 48 as well.
        rig.ctx.tone = phrase % 2 == 0 ? VoiceTone::Belt : VoiceTone::Natural;
        rig.run(1.0, phrase % 2 == 0 ? 64 : 48);
    }
    EXPECT_EQ(counter.count(), 0u);
}

// A sung lead fed to a lead source block by block, with its frames mirrored into a frame ring.
struct LeadFeed {
    static constexpr int kHop = 192;
    static constexpr int kFrames = 1024;
    LeadSource source;
    // The ring must be declared before the view, which takes its address during construction. A
    // copied feed would have a view that still points into the first one's ring.
    std::vector<ArticFrame> ring = std::vector<ArticFrame>(kFrames);
    LeadFrameView view{ring.data(), kFrames, kHop, -1};
    std::int64_t written = 0;
    double phase = 0.0;

    LeadFeed() { source.prepare(48000.0, kHop); }

    // n samples of a buzzy voice at hz (0 = silence).
    void push(int n, float hz) {
        // The block holds 64 samples, so n must not be larger.
        std::array<float, 64> block{};
        for (int i = 0; i < n; ++i) {
            float s = 0.0f;
            if (hz > 0.0f) {
                phase += hz / 48000.0;
                // The phase is kept between calls and wrapped to 0 to 1, so the wave runs on
                // without a click at block borders. Eight harmonics falling as 1/h give it the
                // buzz.
                phase -= std::floor(phase);
                for (int h = 1; h <= 8; ++h)
                    s += std::sin(2.0f * std::numbers::pi_v<float> * h * static_cast<float>(phase)) / h;
                s *= 0.2f;
            }
            block[static_cast<std::size_t>(i)] = s;
        }
        source.pushAudio(block.data(), n);
        written += n;
        // Frame k is due once k x 192 + 96 samples are written. With blocks of 64, frame 0 comes
        // with the second block at 128 samples and frame 1 with the fifth at 320.
        while ((view.newest + 1) * kHop + kHop / 2 <= written) {
            const std::int64_t k = view.newest + 1;
            source.pushFrame(k, hz, hz > 0.0f ? 0.9f : 0.0f, hz > 0.0f ? 0.2f : 0.0f, false);
            ArticFrame& f = ring[static_cast<std::size_t>(k % kFrames)];
            // The slot may still hold a frame from 1024 frames ago, so it is cleared before the
            // fields are set.
            f = ArticFrame{};
            f.f0 = hz;
            f.clarity = hz > 0.0f ? 0.9f : 0.0f;
            f.rms = hz > 0.0f ? 0.2f : 0.0f;
            f.loudness = hz > 0.0f ? 0.7f : 0.0f;
            f.phoneme = hz > 0.0f ? Phoneme::AA : Phoneme::SIL;
            // The newest index moves on only after the slot is filled, so the view does not name a
            // frame that is not there yet.
            view.newest = k;
        }
        source.update();
    }
};

TEST(PerformerRender, ReSingsTheLeadAtItsOwnNoteWithoutAllocating) {
    auto feed = std::make_unique<LeadFeed>();
    PerformerRig rig;
    rig.ctx.lead = &feed->view;
    rig.ctx.leadVoiceSource = &feed->source;
    rig.ctx.leadReference = 0.2f;
    rig.ctx.leadLatency = 1024;
    rig.ctx.voiceKind = VoiceKind::Men;
    SingerPerformer& p = *rig.performer;
    p.capturing = true;

    std::vector<float> audio;
    // Room for the full 750 x 64 = 48000 samples is taken beforehand; otherwise the growing vector
    // would be counted as an allocation.
    audio.reserve(48000);
    float captured = 0.0f;
    {
        const AllocationCounter counter;
        p.pushEvent(phonemeEvent(0, Phoneme::AA));
        p.pushEvent(noteEvent(0, 52.0f)); // a fourth under the lead's 220 Hz
        for (int c = 0; c < 48000 / 64; ++c) {
            // The lead is fed before the singer renders, so the source already holds the block's
            // audio and frames when the singer reads them.
            feed->push(64, 220.0f);
            // Call 600 is at 0.8 s. Release and breath come together there, which leaves the part
            // before it as an undisturbed note for the pitch check.
            if (c == 600) {
                p.pushEvent(releaseEvent(rig.ctx.blockStart, 60.0f));
                p.pushEvent(breathEvent(rig.ctx.blockStart, 0.8f, 200.0f));
            }
            const float* o = rig.step();
            audio.insert(audio.end(), o, o + 64);
            for (int i = 0; i < 64; ++i)
                captured = std::max(captured, std::fabs(p.capture[static_cast<std::size_t>(i)]));
            // Setting the position back makes the next call write to the start of the capture
            // buffer again, where the loop above reads its 64 samples.
            p.capturePosition = 0;
        }
        // The count is read before the scope ends, because the pitch analysis below allocates
        // vectors of its own.
        EXPECT_EQ(counter.count(), 0u);
    }
    for (const float s : audio)
        ASSERT_TRUE(std::isfinite(s));
    std::vector<float> sung(audio.begin(), audio.begin() + 600 * 64);
    const float hz = medianHz(sung, 48000.0, 0.3);
    ASSERT_GT(hz, 0.0f);
    EXPECT_LT(std::fabs(centsBetween(hz, 52.0f)), 50.0f);
    EXPECT_GT(captured, 0.0f) << "the breath noise on top of the lead is captured apart";
    EXPECT_EQ(p.colourKind, VoiceKind::Men);
    rig.ctx.voiceKind = VoiceKind::Children;
    // The changed kind is given together with a new note and one more block of lead, and a single
    // call must then be enough to take it up.
    p.pushEvent(noteEvent(rig.ctx.blockStart, 52.0f));
    feed->push(64, 220.0f);
    rig.step();
    EXPECT_EQ(p.colourKind, VoiceKind::Children) << "a new voice kind re-colours the lead voice";
}

} // namespace
} // namespace quillmora

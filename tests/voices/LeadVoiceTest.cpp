/*
 * Drives the lead-following voice with synthetic leads and one recording, and checks pitch, level,
 * timing, grain mode, colour and allocations. Most tests go through a helper that feeds a
 * LeadSource block by block and renders the voice a fixed latency behind it, then drops that
 * latency so output and lead line up sample for sample. The lead has to hold audio and pitch marks
 * for a position before the voice renders there. The others call the voice directly, to reach
 * single grains, filter sections or the lattice. A static switch on LeadVoice is shared by all
 * tests, so a test that turns it off has to turn it back on.
 */
#include "voices/LeadVoice.h"

#include "wav/Wav.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/LeadTestUtil.h"
#include "tests/support/TrackerSignals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <map>
#include <memory>
#include <numbers>
#include <vector>

using namespace quillmora;

namespace {

// 90 ms in whole samples, 4320 at 48 kHz. This is how far the voice sings behind the newest lead
// sample, which gives the lead time to place marks on both sides of the position being sung.
int latencyFor(double rate) { return static_cast<int>(0.09 * rate); }

// The common starting point of the tests: full gain for voiced and unvoiced sound, formants
// unmoved, and pauses held for up to 0.16 s at 0.4 of the level. Tests change single fields from
// here; those not set keep the values Control gives them.
LeadVoice::Control words(float pitchHz) {
    LeadVoice::Control c;
    c.pitchHz = pitchHz;
    c.voicedGain = 1.0f;
    c.unvoicedGain = 1.0f;
    c.formantRatio = 1.0f;
    c.holdSeconds = 0.16f;
    c.holdLevel = 0.4f;
    return c;
}

using PitchCurve = std::function<double(double)>;
using FrameOf = std::function<test::LeadFrame(std::int64_t)>;
using ControlAt = std::function<LeadVoice::Control(double)>;

// A lead and a voice re-singing it block by block, as the engine runs them. The output is aligned with the
// lead: sample i was sung for lead sample i.
struct Resung {
    // Lead and voice live on the heap, so a Resung can be moved out of a function without moving
    // either object.
    std::unique_ptr<LeadSource> lead = std::make_unique<LeadSource>();
    std::unique_ptr<LeadVoice> voice = std::make_unique<LeadVoice>();
    std::vector<float> out;

    // The hop given to the lead has to be the one knownFrames uses, since frame k describes the
    // lead at sample k times the hop.
    explicit Resung(double rate) {
        lead->prepare(rate, test::leadHop(rate));
        voice->prepare(rate);
    }
};

// Controls are looked up in lead time, start minus latency, so controlAt sees negative times
// during the first 90 ms. The seed sets both the voice's random sequence and its colour, so two
// runs with the same arguments can be compared sample by sample.
Resung resing(const std::vector<float>& audio, double rate, const FrameOf& frameOf, const ControlAt& controlAt,
              std::uint64_t seed = 7, int block = 128) {
    Resung r(rate);
    r.voice->reset(seed);
    r.voice->setColour(seed, 0.0f, VoiceKind::Women, 0.0f);
    const int latency = latencyFor(rate);
    // Longer than the lead by the latency: the last lead sample is sung that much later, and
    // without the extra room the end would be cut off.
    std::vector<float> raw(audio.size() + static_cast<std::size_t>(latency), 0.0f);
    test::feedLead(
        *r.lead, audio, block, frameOf,
        [&](std::int64_t start, int n) {
            // The callback runs once the lead has taken in the block at start. At 48 kHz the block
            // at 4320 sings lead sample 0.
            r.voice->render(raw.data() + start, n, start, latency, *r.lead,
                            controlAt(static_cast<double>(start - latency) / rate));
        },
        latency);
    // Dropping the first latency samples gives the alignment: at 48 kHz raw[4320] becomes out[0].
    r.out.assign(raw.begin() + latency, raw.end());
    return r;
}

// The audio is captured by reference, so it has to outlive the returned function; rate and pitch
// curve are copied.
FrameOf knownFrames(const std::vector<float>& audio, double rate, PitchCurve pitch) {
    return [&audio, rate, pitch](std::int64_t k) {
        return test::knownFrame(audio, rate, test::leadHop(rate), pitch, k);
    };
}

std::size_t at(double seconds, double rate) { return static_cast<std::size_t>(seconds * rate); }

// 1200 cents to the octave, positive when hz is above the reference. A deviation of 3 cents is
// about 0.17 %.
double cents(double hz, double reference) { return 1200.0 * std::log2(hz / reference); }

// The synthetic lead of the pitch tests: silence, 1.4 s of a 220 Hz vowel, silence.
const PitchCurve kLead220 = [](double t) { return t >= 0.2 && t < 1.6 ? 220.0 : 0.0; };

// The vowel is synthesised once per rate and then shared. A std::map does not move its elements on
// insertion, so a reference held by a test stays good when another rate is added.
const std::vector<float>& lead220(double rate) {
    static std::map<double, std::vector<float>> cache;
    auto it = cache.find(rate);
    if (it == cache.end())
        it = cache.emplace(rate, test::sungVowel(rate, 1.9, kLead220)).first;
    return it->second;
}

// Turns the low-voice repair off for its own lifetime, also when a failed ASSERT leaves the test
// early. The destructor sets the switch to true and does not restore an earlier value, so two of
// these must not be nested.
struct RepairOff {
    RepairOff() { LeadVoice::repairLowVoices = false; }
    ~RepairOff() { LeadVoice::repairLowVoices = true; }
};

// Evaluates the biquad on the unit circle with a0 taken as 1. At half the sample rate z1 is -1, so
// the gain there is (b0 - b1 + b2) / (1 - a1 + a2).
double responseDb(const BiquadCoefs& c, double hz, double rate) {
    const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * hz / rate);
    const auto num = static_cast<double>(c.b0) + static_cast<double>(c.b1) * z1 + static_cast<double>(c.b2) * z1 * z1;
    const auto den = 1.0 + static_cast<double>(c.a1) * z1 + static_cast<double>(c.a2) * z1 * z1;
    return 20.0 * std::log10(std::abs(num / den));
}

} // namespace

// The lead's own 220 Hz vowel re-sung 4 and 10 semitones down and 7 up, singing the words (plain or resonant
// grains as the interval asks, and with the low-voice switch off: plain grains only) and on a fixed vowel.
TEST(LeadVoice, ReSingsASyntheticLeadAtTheTargetPitch) {
    enum Mode { Words, WordsPlainOnly, Vowel };
    for (double rate : {44100.0, 48000.0})
        for (double shift : {-4.0, -10.0, 7.0})
            for (Mode mode : {Words, WordsPlainOnly, Vowel}) {
                SCOPED_TRACE(testing::Message() << "rate " << rate << " shift " << shift << " mode " << mode);
                // Lives for one pass of the loop, so the next mode finds the switch on again. It
                // is declared before the voice is run and so outlasts all the checks below.
                std::unique_ptr<RepairOff> off;
                if (mode == WordsPlainOnly)
                    off = std::make_unique<RepairOff>();
                const auto& audio = lead220(rate);
                // From 220 Hz, -4 semitones gives 174.6 Hz, -10 gives 123.5 Hz and +7 gives 329.6
                // Hz.
                const auto target = static_cast<float>(220.0 * std::exp2(shift / 12.0));
                LeadVoice::Control c = words(target);
                if (mode == Vowel)
                    c.singOn = static_cast<std::uint8_t>(SingOn::Aah);
                const Resung r = resing(audio, rate, knownFrames(audio, rate, kLead220), [&](double) { return c; });

                ASSERT_TRUE(test::allFinite(r.out));
                // 0.4 to 1.5 s lies well inside the vowel, which runs from 0.2 to 1.6 s, so onset
                // and release do not enter the median.
                const double measured = test::medianPitch(r.out, rate, 0.4, 1.5);
                EXPECT_NEAR(cents(measured, target), 0.0, 3.0) << measured;
                // No click: no sample-to-sample step far above the voice's own, from onset to release.
                EXPECT_LT(test::largestJumpRatio(r.out, 0, r.out.size()), 2.5);
                // About the lead's level while it sings, silent before it.
                const double level = test::rms(r.out, at(0.4, rate), at(1.5, rate)) /
                                     test::rms(audio, at(0.4, rate), at(1.5, rate));
                EXPECT_GT(level, 0.5);
                EXPECT_LT(level, 2.0);
                EXPECT_LT(test::rms(r.out, 0, at(0.15, rate)), 1e-4);
                // The voice is asked after the whole run, when the lead has been silent for 0.3 s.
                // This check and the mode checks below therefore also need the voice to keep the
                // state of its last sung stretch.
                EXPECT_NEAR(r.voice->shiftSemitones(), shift, 0.01);

                // With two lead periods per grain, -10 semitones leaves 1.12 target periods per
                // grain, under the 1.35 where resonant grains take over. -4 leaves 1.59, which
                // stays plain because the voice starts plain. A fixed vowel is resonant at all
                // three shifts.
                const bool resonant = mode == Vowel || (mode == Words && shift < -8.0);
                EXPECT_EQ(r.voice->resonantMode(), resonant);
                EXPECT_EQ(r.voice->vowelMode(), mode == Vowel);
                // The upper band is repaired once a word-singing voice is more than 3 semitones down.
                EXPECT_EQ(r.voice->repairHz() > 0.0f, mode == Words && shift < -3.0);
            }
}

// The two values move separately. At -4 the crossover still stands at 5500 Hz while the amount has
// just begun to rise; at -10 the amount is full and the crossover has come down to 5500 - 396.5 =
// 5103.5 Hz; at -16 it has reached 3500 Hz.
TEST(LeadVoice, RepairCrossoverAndAmountFollowTheShift) {
    const double rate = 48000.0;
    const auto& audio = lead220(rate);
    struct Case {
        double shift;
        float hz, amount;
    };
    for (const Case k : {Case{-10.0, 5500.0f - 2000.0f * 0.19825073f, 1.0f}, Case{-4.0, 5500.0f, 0.104f},
                         Case{-16.0, 3500.0f, 1.0f}}) {
        SCOPED_TRACE(k.shift);
        const auto target = static_cast<float>(220.0 * std::exp2(k.shift / 12.0));
        const Resung r = resing(audio, rate, knownFrames(audio, rate, kLead220), [&](double) { return words(target); });
        EXPECT_NEAR(r.voice->repairHz(), k.hz, 0.5f);
        EXPECT_NEAR(r.voice->repairAmount(), k.amount, 0.005f);
    }
}

// Resonant grains take over below 1.35 target periods per grain and give way above 1.6.
TEST(LeadVoice, ResonantGrainsHaveHysteresis) {
    const double rate = 48000.0;
    auto pitch = [](double) { return 220.0; };
    const auto audio = test::sungVowel(rate, 1.3, pitch);
    // A step holds from its start time until the next one begins. The mode expected depends on the
    // step before: -6 stays plain after -2 and after -3, while -4, also between the two limits,
    // stays resonant because it follows -7.
    struct Step {
        double from, shift;
        bool resonant;
    };
    // 2 x 2^(s / 12) grains per target period: -7 gives 1.335, -6 1.414, -4 1.587, -3 1.682.
    const Step steps[] = {{0.0, -2.0, false}, {0.2, -6.0, false}, {0.4, -7.0, true}, {0.6, -4.0, true},
                          {0.8, -3.0, false}, {1.0, -6.0, false}};
    std::vector<std::pair<double, bool>> seen;
    Resung r(rate);
    const int latency = latencyFor(rate);
    std::vector<float> out(128);
    test::feedLead(*r.lead, audio, 128, knownFrames(audio, rate, pitch), [&](std::int64_t start, int n) {
        // Steps are timed on the output clock, not in lead time. The lead is a constant 220 Hz, so
        // the latency between the two does not change the shift.
        const double t = static_cast<double>(start) / rate;
        // The last step already begun wins, so the table has to be in ascending order of time.
        double shift = 0.0;
        for (const Step& s : steps)
            if (t >= s.from)
                shift = s.shift;
        r.voice->render(out.data(), n, start, latency, *r.lead,
                        words(static_cast<float>(220.0 * std::exp2(shift / 12.0))));
        seen.emplace_back(t, r.voice->resonantMode());
    });
    for (const Step& s : steps) {
        // Look at the end of each step, once the voice has sung a few periods of it.
        int looked = 0;
        // The 40 ms window spans 15 blocks of 128 samples at 48 kHz.
        for (const auto& [t, resonant] : seen)
            if (t > s.from + 0.15 && t < s.from + 0.19) {
                EXPECT_EQ(resonant, s.resonant) << "shift " << s.shift << " at " << t;
                ++looked;
            }
        // Without this count a window that caught no blocks would pass unnoticed.
        EXPECT_GT(looked, 10);
    }
}

// 14 semitones down leaves 0.89 target periods per grain, far below the 1.35 limit, so the switch
// alone keeps the grains plain here.
TEST(LeadVoice, PlainGrainsOnlyWhenTheLowVoiceSwitchIsOff) {
    const RepairOff off;
    const double rate = 44100.0;
    const auto& audio = lead220(rate);
    const auto target = static_cast<float>(220.0 * std::exp2(-14.0 / 12.0));
    const Resung r = resing(audio, rate, knownFrames(audio, rate, kLead220), [&](double) { return words(target); });
    EXPECT_FALSE(r.voice->resonantMode());
    EXPECT_EQ(r.voice->repairHz(), 0.0f);
    EXPECT_EQ(r.voice->activeResonantSlots(), 0);
}

TEST(LeadVoice, ShortLeadPausesAreBridgedAndLongOnesAreNot) {
    const double rate = 48000.0;
    // 220 Hz with a 50 ms break at 0.6 s and a long stop at 1.0 s.
    const PitchCurve pitch = [](double t) {
        return (t >= 0.2 && t < 0.6) || (t >= 0.65 && t < 1.0) ? 220.0 : 0.0;
    };
    const auto audio = test::sungVowel(rate, 1.6, pitch);
    const auto target = static_cast<float>(220.0 * std::exp2(-3.0 / 12.0));
    // The lead's own level in its first stretch is the yardstick for the levels below.
    const double steady = test::rms(audio, at(0.3, rate), at(0.55, rate));

    // The 50 ms break is shorter than the 0.16 s hold, the stop at 1.0 s is longer. The hold runs
    // out near 1.16 s, so silence is asked for from 1.25 s, which leaves time for the fade.
    const Resung held = resing(audio, rate, knownFrames(audio, rate, pitch), [&](double) { return words(target); });
    // Measured 10 ms inside both edges of the break, clear of the lead's own release and onset.
    const double inBreak = test::rms(held.out, at(0.61, rate), at(0.64, rate));
    EXPECT_GT(inBreak, 0.15 * steady); // bridged by moving over the last good marks
    EXPECT_LT(inBreak, 0.9 * steady);  // with the gain drifting toward the hold level
    EXPECT_NEAR(cents(test::medianPitch(held.out, rate, 0.3, 0.95), target), 0.0, 5.0);
    EXPECT_LT(test::rms(held.out, at(1.25, rate), at(1.6, rate)), 1e-4); // the lead did not come back
    EXPECT_LT(test::largestJumpRatio(held.out, 0, held.out.size()), 3.0);

    // The same lead and target with no hold. The break now falls below 5 % of the steady level,
    // which shows that the sound found there before came from the hold and not from grains ringing
    // on.
    LeadVoice::Control noHold = words(target);
    noHold.holdSeconds = 0.0f;
    const Resung plain = resing(audio, rate, knownFrames(audio, rate, pitch), [&](double) { return noHold; });
    EXPECT_LT(test::rms(plain.out, at(0.61, rate), at(0.64, rate)), 0.05 * steady);

    // A sustaining (drone) voice keeps singing the last stretch after the lead has stopped.
    LeadVoice::Control drone = words(target);
    drone.sustain = 1;
    // The pitch is measured from 1.1 s, after the lead has stopped, so it comes from the sustained
    // stretch alone and must still sit on the target.
    const Resung sustained = resing(audio, rate, knownFrames(audio, rate, pitch), [&](double) { return drone; });
    EXPECT_GT(test::rms(sustained.out, at(1.2, rate), at(1.5, rate)), 0.3 * steady);
    EXPECT_NEAR(cents(test::medianPitch(sustained.out, rate, 1.1, 1.5), target), 0.0, 5.0);

    // On a sung vowel the hold lasts 0.15 s after the last good mark.
    LeadVoice::Control vowel = words(target);
    vowel.singOn = static_cast<std::uint8_t>(SingOn::Ooh);
    const Resung sung = resing(audio, rate, knownFrames(audio, rate, pitch), [&](double) { return vowel; });
    EXPECT_GT(test::rms(sung.out, at(0.61, rate), at(0.64, rate)), 0.15 * steady);
    EXPECT_LT(test::rms(sung.out, at(1.3, rate), at(1.6, rate)), 1e-4);
}

// The first and third bursts have the same level and differ in the breath flag, so the flag alone
// explains why one is silent and the other sounds. The second is unflagged and has to be dropped
// for its level.
TEST(LeadVoice, BreathMarksAndQuietConsonantsMakeNoGrains) {
    const double rate = 48000.0;
    // A vowel (which sets the envelope), then three noise bursts: a breath, a consonant 54 dB under the vowel,
    // and a consonant 8 dB under it.
    auto pitch = [](double t) { return t >= 0.1 && t < 0.5 ? 220.0 : 0.0; };
    auto audio = test::sungVowel(rate, 1.6, pitch);
    const auto noise = test::whiteNoise(audio.size(), 1.0f, 3);
    const double vowelLevel = test::rms(audio, at(0.2, rate), at(0.45, rate));
    struct Burst {
        double from, to, level;
        bool breath;
    };
    const Burst bursts[] = {{0.7, 0.9, 0.4 * vowelLevel, true},
                            {1.0, 1.2, 0.002 * vowelLevel, false},
                            {1.3, 1.5, 0.4 * vowelLevel, false}};
    // The bursts replace the silence after the vowel. Noise spread evenly over +-1 has an rms of 1
    // / sqrt(3), so the factor sqrt(3) brings such noise to an rms of b.level.
    for (const Burst& b : bursts)
        for (std::size_t i = at(b.from, rate); i < at(b.to, rate); ++i)
            audio[i] = static_cast<float>(b.level * std::sqrt(3.0) * noise[i]);
    // Outside the vowel the pitch curve is 0, so the burst frames are unvoiced; the breath flag is
    // then set from the frame's time, k hops into the lead.
    const FrameOf frames = [&](std::int64_t k) {
        test::LeadFrame f = test::knownFrame(audio, rate, test::leadHop(rate), pitch, k);
        const double t = static_cast<double>(k * test::leadHop(rate)) / rate;
        f.breath = t >= 0.7 && t < 0.9;
        return f;
    };
    const Resung r = resing(audio, rate, frames, [&](double) { return words(180.0f); });
    EXPECT_LT(test::rms(r.out, at(0.75, rate), at(0.85, rate)), 1e-4);
    EXPECT_LT(test::rms(r.out, at(1.05, rate), at(1.15, rate)), 1e-4);
    EXPECT_GT(test::rms(r.out, at(1.35, rate), at(1.45, rate)), 0.2 * bursts[2].level);
}

TEST(LeadVoice, WithoutMarksNothingSoundsAndTheVoiceFallsIdle) {
    const double rate = 48000.0;
    LeadSource lead;
    lead.prepare(rate, test::leadHop(rate));
    LeadVoice voice;
    voice.prepare(rate);
    EXPECT_TRUE(voice.idle());
    // With no mark to sing from, spawn still returns a positive distance, 5 ms or 240 samples at
    // 48 kHz.
    EXPECT_FLOAT_EQ(voice.spawn(0.0, 0.0f, 0, lead, words(200.0f)), 0.005f * 48000.0f);

    std::vector<float> out(256, 5.0f);
    voice.render(out.data(), 256, 0, 0, lead, words(200.0f));
    EXPECT_EQ(voice.activeGrains(), 0);
    for (float v : out)
        EXPECT_EQ(v, 0.0f); // written, not added
    // One silent block of 256 samples, 5.3 ms, is not enough for the voice to count as idle.
    EXPECT_FALSE(voice.idle());

    LeadVoice::Control quiet = words(200.0f);
    quiet.voicedGain = quiet.unvoicedGain = 0.0f;
    test::AllocationCounter counter;
    // 40 blocks of 128 samples are 5120 samples or 106.7 ms, just past the 100 ms of silence
    // needed. The positions carry on from the 256 samples already rendered.
    for (int b = 0; b < 40; ++b)
        voice.render(out.data(), 128, 256 + 128 * b, 0, lead, quiet);
    EXPECT_EQ(counter.count(), 0u);
    EXPECT_TRUE(voice.idle()); // 100 ms of silence
    for (float v : out)
        EXPECT_EQ(v, 0.0f);
}

// At 44.1 kHz a target period is 22 samples. A grain of two lead periods is 401 samples, which
// takes 573 samples to read at a ratio of 0.7, so about 26 grains would overlap.
TEST(LeadVoice, AllGrainSlotsBusyReplacesTheMostAdvanced) {
    const double rate = 44100.0;
    const auto& audio = lead220(rate);
    // Periods of 2 kHz against grains of two 220 Hz periods read slowly: far more than 16 overlap.
    LeadVoice::Control c = words(2000.0f);
    c.formantRatio = 0.7f;
    int most = 0;
    Resung r(rate);
    std::vector<float> out(128);
    test::feedLead(*r.lead, audio, 128, knownFrames(audio, rate, kLead220), [&](std::int64_t start, int n) {
        r.voice->render(out.data(), n, start, latencyFor(rate), *r.lead, c);
        most = std::max(most, r.voice->activeGrains());
        // A failed ASSERT inside the lambda leaves this callback, not the test; the feeding goes
        // on.
        for (int i = 0; i < n; ++i)
            ASSERT_TRUE(std::isfinite(out[static_cast<std::size_t>(i)]));
    });
    // Equality checks both sides: the slots did fill up, and the count never went past them.
    EXPECT_EQ(most, LeadVoice::kGrains);
}

// Grains whose lead samples have already left the 2^19-sample ring read as silence.
TEST(LeadVoice, SamplesThatLeftTheRingReadAsSilence) {
    const double rate = 44100.0;
    auto pitch = [](double) { return 220.0; };
    const auto audio = test::harmonicTone(rate, 12.5, pitch, test::sawtoothAmplitudes(6), 0.3f);
    LeadSource lead;
    lead.prepare(rate, test::leadHop(rate));
    test::feedKnownLead(lead, audio, pitch, 4096);
    LeadVoice voice;
    voice.prepare(rate);
    std::vector<float> out(4096);
    // The 12.5 s lead ends at sample 551250, so the ring reaches back to 26962. Twelve seconds
    // behind the end is sample 22050, and the 4096 samples rendered from there stop at 26146,
    // still before the oldest sample held.
    const auto now = static_cast<std::int64_t>(audio.size());
    // Twelve seconds behind: the marks are still held, their audio is not.
    voice.render(out.data(), 4096, now, static_cast<int>(12.0 * rate), lead, words(200.0f));
    EXPECT_GT(voice.activeGrains(), 0);
    EXPECT_EQ(test::rms(out, 0, out.size()), 0.0);
    // Two seconds behind the audio is there.
    voice.reset(1);
    voice.render(out.data(), 4096, now, static_cast<int>(2.0 * rate), lead, words(200.0f));
    // The second half of the block is measured, so the first grains have had time to build up
    // after the reset.
    EXPECT_GT(test::rms(out, 2048, out.size()), 0.05);
}

TEST(LeadVoice, ColourSections) {
    const double rate = 48000.0;
    LeadVoice voice;
    voice.prepare(rate);
    for (int s = 0; s < 6; ++s) // flat after preparation
        EXPECT_EQ(voice.section(s).b0, 1.0f);

    // Both the tilt of -15 dB and the warmth of 2 lie beyond their limits, so sections 2 and 5
    // show the limited values. Sections 3 and 4 show the boosts that go with the Children kind.
    voice.setColour(42, -15.0f, VoiceKind::Children, 2.0f);
    EXPECT_NEAR(responseDb(voice.section(3), 3300.0, rate), 3.0, 0.01);
    EXPECT_NEAR(responseDb(voice.section(4), 9500.0, rate), 2.5, 0.01);
    EXPECT_NEAR(responseDb(voice.section(2), 24000.0, rate), -10.0, 0.01); // tilt limited to -10 dB
    EXPECT_NEAR(responseDb(voice.section(5), 950.0, rate), 4.5, 0.01);    // warmth limited to 1

    // The Men kind leaves sections 3 and 4 flat, a tilt of 4 dB is within range and passes
    // unchanged, and a negative warmth acts as 0.
    voice.setColour(42, 4.0f, VoiceKind::Men, -0.5f);
    EXPECT_NEAR(responseDb(voice.section(3), 3300.0, rate), 0.0, 1e-3);
    EXPECT_NEAR(responseDb(voice.section(4), 9500.0, rate), 0.0, 1e-3);
    EXPECT_NEAR(responseDb(voice.section(2), 24000.0, rate), 4.0, 0.01);
    EXPECT_NEAR(responseDb(voice.section(5), 950.0, rate), 0.0, 1e-3);

    // Two seeded peaks per singer: 500..1600 Hz within +-2.5 dB and 2..5 kHz within +-3 dB, different for
    // different singers and the same for the same one.
    auto peakOf = [&](int s, double lo, double hi) {
        // The peak may be a boost or a cut, so magnitudes are compared and the sign is kept. Steps
        // of 0.2 % place the peak closely; a flat section returns lo and 0 dB.
        double bestHz = lo, bestDb = 0.0;
        for (double hz = lo; hz <= hi; hz *= 1.002) {
            const double db = responseDb(voice.section(s), hz, rate);
            if (std::fabs(db) > std::fabs(bestDb)) {
                bestDb = db;
                bestHz = hz;
            }
        }
        return std::pair{bestHz, bestDb};
    };
    std::vector<double> lowPeaks;
    for (std::uint64_t seed : {1ull, 2ull, 3ull, 99ull}) {
        voice.setColour(seed, 0.0f, VoiceKind::Women, 0.0f);
        const auto [lowHz, lowDb] = peakOf(0, 400.0, 2000.0);
        const auto [highHz, highDb] = peakOf(1, 1600.0, 6000.0);
        EXPECT_LE(std::fabs(lowDb), 2.5 + 1e-3);
        EXPECT_LE(std::fabs(highDb), 3.0 + 1e-3);
        // A peak under 0.3 dB is too flat to have a meaningful position, so its frequency is left
        // unchecked. The limits sit slightly outside 500 and 1600 Hz.
        if (std::fabs(lowDb) > 0.3) {
            EXPECT_TRUE(lowHz > 490.0 && lowHz < 1620.0) << lowHz;
        }
        if (std::fabs(highDb) > 0.3) {
            EXPECT_TRUE(highHz > 1980.0 && highHz < 5050.0) << highHz;
        }
        // Folds frequency and gain into one number for the comparisons below: 800 Hz at +1.5 dB
        // becomes 2300.
        lowPeaks.push_back(lowHz + 1000.0 * lowDb);
    }
    EXPECT_NE(lowPeaks[0], lowPeaks[1]);
    EXPECT_NE(lowPeaks[1], lowPeaks[2]);
    // Seed 2 comes back after two other singers. Exact equality is fair, as the same coefficients
    // are searched over the same frequencies, and it shows that nothing of the earlier colours
    // remains.
    voice.setColour(2, 0.0f, VoiceKind::Women, 0.0f);
    const auto again = peakOf(0, 400.0, 2000.0);
    EXPECT_EQ(again.first + 1000.0 * again.second, lowPeaks[1]);
}

// The lattice realises 1 / A(z) of its reflection coefficients.
TEST(LeadVoice, LatticeIsTheAllPoleFilterOfItsReflectionCoefficients) {
    const double rate = 48000.0;
    auto pitch = [](double) { return 150.0; };
    const auto audio = test::sungVowel(rate, 0.5, pitch);
    LeadSource lead;
    lead.prepare(rate, test::leadHop(rate));
    test::feedKnownLead(lead, audio, pitch, 512);
    LeadVoice voice;
    voice.prepare(rate);
    // Taken 20 marks before the newest, so there is lead on both sides of it.
    const LeadSource::Mark mark = lead.mark(lead.markCount() - 20);
    ASSERT_TRUE(mark.voiced);
    // Has to come before reflection() and resonate() are used: the grain started here fills the
    // one resonant slot whose filter is examined.
    voice.spawnResonant(lead, mark, false, mark.period, mark.period * 1.5f, 1.0f, 0.0f, 1.0f);
    EXPECT_EQ(voice.activeResonantSlots(), 1);
    EXPECT_FALSE(voice.silent());

    // Step-up from reflection coefficients to the direct-form polynomial.
    std::vector<double> a{1.0};
    int order = 0;
    // Each stage lengthens the polynomial by one: next[i] = a[i] + k * a[m + 1 - i], with k itself
    // as the new last term. From {1}, k = 0.5 gives {1, 0.5}, and then k = 0.2 gives {1, 0.6,
    // 0.2}. Magnitudes below 1 keep 1 / A(z) stable, so the response dies away.
    for (int m = 0; m < LeadVoice::kOrder; ++m) {
        const double k = voice.reflection(m);
        ASSERT_LT(std::fabs(k), 1.0);
        if (k != 0.0)
            order = m + 1;
        std::vector<double> next(a.size() + 1, 0.0);
        for (std::size_t i = 0; i < a.size(); ++i)
            next[i] = a[i];
        for (std::size_t i = 1; i < next.size(); ++i)
            next[i] += k * a[next.size() - 1 - i];
        a = next;
    }
    // Guards against a trivial pass: with coefficients near the front alone, the comparison would
    // say little about the full lattice.
    EXPECT_GE(order, 10);
    std::vector<double> y(400, 0.0);
    // resonate advances the filter's memory, so the impulse goes through a copy.
    LeadVoice copy = voice;
    double worst = 0.0, peak = 0.0;
    for (std::size_t n = 0; n < y.size(); ++n) {
        // The reference is the impulse response of the direct form, y[n] = x[n] - sum of a[i] *
        // y[n - i]. With the {1, 0.6, 0.2} of the example it starts 1, -0.6, 0.16.
        double v = n == 0 ? 1.0 : 0.0;
        for (std::size_t i = 1; i < a.size() && i <= n; ++i)
            v -= a[i] * y[n - i];
        y[n] = v;
        const double got = copy.resonate(n == 0 ? 1.0f : 0.0f);
        worst = std::max(worst, std::fabs(got - v));
        peak = std::max(peak, std::fabs(v));
    }
    EXPECT_LT(worst, 1e-4 * peak);
}

TEST(LeadVoice, SameSeedSameVoiceAndNoAllocationWhileRendering) {
    const double rate = 48000.0;
    const auto& audio = lead220(rate);
    LeadVoice::Control c = words(170.0f);
    c.jitter = 0.004f;
    c.breathiness = 0.05f;
    // Two runs with seed 11 must match bit for bit. Seed 12 changes the random sequence and also
    // the colour, as resing passes the seed to both.
    const Resung a = resing(audio, rate, knownFrames(audio, rate, kLead220), [&](double) { return c; }, 11);
    const Resung b = resing(audio, rate, knownFrames(audio, rate, kLead220), [&](double) { return c; }, 11);
    const Resung other = resing(audio, rate, knownFrames(audio, rate, kLead220), [&](double) { return c; }, 12);
    EXPECT_EQ(a.out, b.out);
    EXPECT_NE(a.out, other.out);
    // With jitter the pitch still centres on the target.
    EXPECT_NEAR(cents(test::medianPitch(a.out, rate, 0.4, 1.5), 170.0), 0.0, 6.0);

    // Every path of the voice after preparation: plain, resonant, vowel, repair, breath, hold.
    LeadSource lead;
    lead.prepare(rate, test::leadHop(rate));
    LeadVoice voice;
    voice.prepare(rate);
    voice.reset(5);
    const int latency = latencyFor(rate);
    std::vector<float> out(128);
    std::vector<test::LeadFrame> frames;
    // The frames are worked out ahead of the counter, so their own allocations do not count. The
    // table covers the lead, the latency and 1024 samples more, because the feeding reads on past
    // the end of the lead.
    for (std::int64_t k = 0; k * test::leadHop(rate) < static_cast<std::int64_t>(audio.size()) + latency + 1024; ++k)
        frames.push_back(test::knownFrame(audio, rate, test::leadHop(rate), kLead220, k));
    test::AllocationCounter counter;
    test::feedLead(
        lead, audio, 128, [&](std::int64_t k) { return frames[static_cast<std::size_t>(k)]; },
        [&](std::int64_t start, int n) {
            const double t = static_cast<double>(start) / rate;
            // 280 Hz is above the lead and uses plain grains; 110 Hz is an octave down, one target
            // period per grain, so it is resonant and repaired; from 1.0 s the voice sings a fixed
            // vowel at 150 Hz. The lead's end at 1.6 s then brings in the hold.
            LeadVoice::Control k = c;
            k.pitchHz = t < 0.6 ? 280.0f : t < 1.0 ? 110.0f : 150.0f;
            k.singOn = static_cast<std::uint8_t>(t < 1.0 ? SingOn::Words : SingOn::Oh);
            voice.render(out.data(), n, start, latency, lead, k);
        },
        latency);
    EXPECT_EQ(counter.count(), 0u);
}

// A real recorded voice re-sung five semitones down keeps its length and timing and measures five semitones
// lower.
TEST(LeadVoice, ReSingsARecordedVoiceFiveSemitonesDown) {
    WavData wav;
    ASSERT_TRUE(readWav("/usr/share/sounds/alsa/Front_Center.wav", wav));
    ASSERT_FALSE(wav.channels.empty());
    const double rate = wav.sampleRate;
    const std::vector<float>& audio = wav.channels[0];
    const double ratio = std::exp2(-5.0 / 12.0);

    LeadSource lead;
    VocalAnalyzer analyzer;
    // The analyzer is prepared first because its hop is passed to the lead; both have to count
    // frames alike.
    analyzer.prepare(rate);
    lead.prepare(rate, analyzer.hop());
    test::LeadFrameSink sink(lead);
    LeadVoice voice;
    voice.prepare(rate);
    voice.reset(99);
    voice.setColour(99, 0.0f, VoiceKind::Men, 0.0f);
    const int latency = latencyFor(rate);
    std::vector<float> input = audio;
    // Silence for the length of the latency lets the voice finish the last of the recording.
    input.resize(audio.size() + static_cast<std::size_t>(latency), 0.0f);
    std::vector<float> raw(input.size());
    LeadVoice::Control c = words(120.0f);
    // The order within a block matters: the lead takes the audio, the analyzer delivers its frames
    // through the sink, update() brings the lead up to date, and then pitch and sound are read
    // from it.
    for (std::size_t start = 0; start < input.size(); start += 128) {
        const int n = static_cast<int>(std::min<std::size_t>(128, input.size() - start));
        lead.pushAudio(input.data() + start, n);
        analyzer.process(input.data() + start, n, sink);
        lead.update();
        // The singer follows the lead's pitch at the position it is singing.
        const float f0 = lead.frameAt(static_cast<double>(start) - latency).f0;
        // Where the lead has no pitch the last target stays, or 120 Hz before the first voiced
        // frame.
        if (f0 > 0.0f)
            c.pitchHz = static_cast<float>(f0 * ratio);
        voice.render(raw.data() + start, n, static_cast<std::int64_t>(start), latency, lead, c);
    }
    const std::vector<float> out(raw.begin() + latency, raw.end());
    ASSERT_EQ(out.size(), audio.size());
    ASSERT_TRUE(test::allFinite(out));

    auto voicedMedian = [&](const std::vector<float>& x) {
        return test::medianPitch(x, rate, 0.0, static_cast<double>(x.size()) / rate);
    };
    const double before = voicedMedian(audio), after = voicedMedian(out);
    // The ratio below needs a positive pitch to divide by.
    ASSERT_GT(before, 0.0);
    EXPECT_NEAR(12.0 * std::log2(after / before), -5.0, 0.25) << before << " -> " << after;

    // The words sit where they were: the voice starts and ends within 60 ms of the lead.
    auto activeSpan = [&](const std::vector<float>& x) {
        // Steps through 10 ms windows and returns the start of the first and the end of the last
        // one with an rms above 0.02, so both times are good to about 10 ms against the 60 ms
        // allowed. If no window is loud enough both are 0.
        const std::size_t w = at(0.01, rate);
        std::size_t first = 0, last = 0;
        bool any = false;
        for (std::size_t i = 0; i + w <= x.size(); i += w)
            if (test::rms(x, i, i + w) > 0.02) {
                if (!any)
                    first = i;
                any = true;
                last = i + w;
            }
        return std::pair{static_cast<double>(first) / rate, static_cast<double>(last) / rate};
    };
    const auto [inStart, inEnd] = activeSpan(audio);
    const auto [outStart, outEnd] = activeSpan(out);
    EXPECT_NEAR(outStart, inStart, 0.06);
    EXPECT_NEAR(outEnd, inEnd, 0.06);
    const double level = test::rms(out, 0, out.size()) / test::rms(audio, 0, audio.size());
    EXPECT_GT(level, 0.5);
    EXPECT_LT(level, 2.0);
    // Speech has abrupt steps of its own, so the limit is set from the recording rather than fixed
    // as for the synthetic vowel.
    EXPECT_LT(test::largestJumpRatio(out, 0, out.size()), 1.5 * test::largestJumpRatio(audio, 0, audio.size()));
}

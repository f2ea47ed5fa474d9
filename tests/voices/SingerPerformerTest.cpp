// The performer's queue, its set-up and how each event changes the singer's state.

#include "voices/SingerPerformer.h"

#include "analysis/Random.h"
#include "tests/support/PerformerTestUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <tuple>
#include <vector>

namespace quillmora {
namespace {

using namespace test;

TEST(PerformerQueue, KeepsTimeOrderAndEqualTimesInPushOrder) {
    PerformerRig rig;
    SingerPerformer& p = *rig.performer;
    for (const auto& [time, key] : std::vector<std::pair<std::int64_t, std::uint32_t>>{
             {300, 1}, {100, 2}, {200, 3}, {100, 4}, {300, 5}, {50, 6}})
        ASSERT_TRUE(p.pushEvent(phonemeEvent(time, Phoneme::AA, key)));
    ASSERT_EQ(p.queued, 6);
    // By time the pushed events fall into 50, 100, 100, 200, 300, 300. Keys 2 and 4 share time 100
    // and keys 1 and 5 share 300, so within each pair the key pushed first has to come first.
    const std::vector<std::uint32_t> order{6, 2, 4, 3, 1, 5};
    for (std::size_t i = 0; i < order.size(); ++i)
        EXPECT_EQ(p.queue[i].key, order[i]) << i;

    // Applied in that order: the phoneme pushed last among equal times wins.
    for (const auto& [first, second, tract] : std::vector<std::tuple<Phoneme, Phoneme, int>>{
             {Phoneme::AA, Phoneme::IY, 7}, {Phoneme::IY, Phoneme::AA, 0}}) {
        // A new rig for each pair starts from the reset state, so the result depends on the push
        // order alone. Running both orders shows that the later push wins, not one phoneme over
        // the other.
        PerformerRig both;
        both.performer->pushEvent(phonemeEvent(10, first));
        both.performer->pushEvent(phonemeEvent(10, second));
        both.step();
        EXPECT_EQ(both.performer->phoneme, second);
        EXPECT_EQ(both.performer->vowels[0], tract);
    }
}

TEST(PerformerQueue, TheSixtyFifthPendingEventIsDropped) {
    PerformerRig rig;
    SingerPerformer& p = *rig.performer;
    for (int i = 0; i < SingerPerformer::kQueueSize; ++i)
        ASSERT_TRUE(p.pushEvent(phonemeEvent(1000 + i, Phoneme::AA, static_cast<std::uint32_t>(i))));
    // Time 0 would sort ahead of every queued event, so the refusal comes from the full queue and
    // not from the event's place in it. Keys 0 and 63 at the two ends show that nothing was pushed
    // out to make room.
    EXPECT_FALSE(p.pushEvent(phonemeEvent(0, Phoneme::IY, 999)));
    EXPECT_EQ(p.queued, 64);
    EXPECT_EQ(p.queue[0].key, 0u);
    EXPECT_EQ(p.queue[63].key, 63u);

    // Once one is applied there is room again.
    rig.ctx.blockStart = 1000;
    // A one-sample call starting at 1000 covers only the event at 1000. The next one, at 1001,
    // stays pending, which leaves 63.
    rig.step(1);
    EXPECT_EQ(p.queued, 63);
    EXPECT_TRUE(p.pushEvent(phonemeEvent(5000, Phoneme::IY, 1000)));
}

TEST(PerformerQueue, EventsAtTheBlockEndWaitAndLateOnesApplyAtOnce) {
    PerformerRig rig;
    SingerPerformer& p = *rig.performer;
    rig.ctx.blockStart = 6400;
    // A call covers the half-open span from its start up to but not including its end. With 64
    // samples from 6400 the event at 6463 is applied, while the one at 6464 belongs to the next
    // call.
    p.pushEvent(phonemeEvent(6400 + 63, Phoneme::AA));
    p.pushEvent(phonemeEvent(6400 + 64, Phoneme::IY));
    rig.step(64);
    EXPECT_EQ(p.phoneme, Phoneme::AA);
    ASSERT_EQ(p.queued, 1);
    EXPECT_EQ(p.queue[0].time, 6464);
    // The step has moved the block start on to 6464, so the waiting event now lies on the first
    // sample of the call.
    rig.step(64);
    EXPECT_EQ(p.phoneme, Phoneme::IY);
    EXPECT_EQ(p.queued, 0);

    // Scheduled in the past: applied with the next call.
    p.pushEvent(phonemeEvent(10, Phoneme::UW));
    rig.step(64);
    EXPECT_EQ(p.phoneme, Phoneme::UW);
}

TEST(PerformerSetup, ResetSitsOnTheMiddleOfTheComfortableRange) {
    PerformerRig rig;
    SingerIdentity persona = rig.persona;
    // 62 and 79 add up to 141, whose half is 70.5. The expected pitch of 70 therefore also pins
    // down that the middle is rounded down to a whole note.
    persona.range.comfortLow = 62;
    persona.range.comfortHigh = 79;
    rig.recast(persona);
    const SingerPerformer& p = *rig.performer;
    EXPECT_FLOAT_EQ(p.pitch, 70.0f);
    EXPECT_FLOAT_EQ(p.targetNote, 70.0f);
    EXPECT_EQ(p.phoneme, Phoneme::SIL);
    EXPECT_EQ(p.tract, -1);
    EXPECT_EQ(p.vowels, (std::array<std::uint8_t, 3>{2, 2, 2}));
    EXPECT_TRUE(p.silent);
    EXPECT_FALSE(p.noteOn);
    EXPECT_FLOAT_EQ(p.releaseMs, 90.0f);
    EXPECT_FLOAT_EQ(p.attackMs, 40.0f);
    EXPECT_FLOAT_EQ(p.expressionLevel, 0.7f);
    EXPECT_FLOAT_EQ(p.vibratoPhase, persona.vibratoPhase);
    EXPECT_FLOAT_EQ(p.vibratoRate, persona.vibratoRateHz);
    EXPECT_FLOAT_EQ(p.staggerSeconds, BreathModel::staggerInterval(persona, 0));
    // Setting the lowest bit makes the random state odd, so it can't be zero whatever the
    // persona's hash is.
    EXPECT_EQ(p.random, splitmix(splitmix(combine(persona.hash, std::uint64_t{0x50455246}))) | 1u);
    EXPECT_TRUE(p.renderer.isIdle());
    EXPECT_TRUE(p.leadVoice.idle());
}

TEST(PerformerEvents, AnUnknownEventTypeChangesNothing) {
    PerformerRig rig;
    PerformanceEvent e = phonemeEvent(0, Phoneme::AA);
    e.type = static_cast<PerformanceEvent::Type>(9);
    rig.performer->pushEvent(e);
    rig.step();
    // The unknown event still leaves the queue. The AA it carries must not reach the state, which
    // is why phoneme and voicing keep their reset values.
    EXPECT_EQ(rig.performer->queued, 0);
    EXPECT_EQ(rig.performer->phoneme, Phoneme::SIL);
    EXPECT_EQ(rig.performer->voicing, 0.0f);
}

TEST(PerformerSetup, PushWakesTheRendererAndSilenceEndsTheNote) {
    PerformerRig rig;
    SingerPerformer& p = *rig.performer;
    ASSERT_TRUE(p.renderer.isIdle());
    rig.sing(60.0f);
    EXPECT_FALSE(p.renderer.isIdle());
    rig.run(0.1);
    ASSERT_TRUE(p.noteOn);
    // This event lies 100000 samples ahead, about two seconds at 48 kHz, so it is surely still
    // pending when silence is called. An empty queue afterwards means that pending events were
    // discarded, not applied.
    p.pushEvent(phonemeEvent(rig.ctx.blockStart + 100000, Phoneme::S));
    p.silence();
    EXPECT_EQ(p.queued, 0);
    EXPECT_FALSE(p.noteOn);
    EXPECT_EQ(p.voicing, 0.0f);
    EXPECT_FLOAT_EQ(p.releaseMs, 60.0f);
    EXPECT_EQ(p.phoneme, Phoneme::SIL);
}

// The state expected after one event on a freshly reset performer. A tract of -1 means that no
// consonant tract is set: vowels choose their shape through the vowel slots, and unvoiced phonemes
// leave the reset value in place. The noise flag holds for the event when it is not muted.
struct PhonemeCase {
    Phoneme phoneme;
    float voicing;
    int tract;
    float releaseMs;
    float attackMs;
    bool noise;
};

TEST(PerformerEvents, EachPhonemeClassSetsVoicingTractTimesAndNoise) {
    const std::vector<PhonemeCase> cases{
        {Phoneme::AA, 1.0f, -1, 90.0f, 40.0f, false}, {Phoneme::AY, 1.0f, -1, 90.0f, 40.0f, false},
        {Phoneme::L, 0.75f, 11, 40.0f, 25.0f, false}, {Phoneme::M, 0.5f, 15, 40.0f, 25.0f, false},
        {Phoneme::V, 0.4f, 2, 40.0f, 25.0f, true},    {Phoneme::S, 0.0f, -1, 30.0f, 40.0f, true},
        {Phoneme::F, 0.0f, -1, 30.0f, 40.0f, true},   {Phoneme::B, 0.2f, 2, 20.0f, 12.0f, true},
        {Phoneme::JH, 0.2f, 6, 20.0f, 12.0f, true},   {Phoneme::T, 0.0f, -1, 20.0f, 40.0f, true},
        {Phoneme::CH, 0.0f, -1, 20.0f, 40.0f, true},  {Phoneme::SIL, 0.0f, -1, 55.0f, 40.0f, false},
        {Phoneme::BREATH, 0.0f, -1, 55.0f, 40.0f, false},
    };
    for (const PhonemeCase& c : cases) {
        for (const bool muted : {false, true}) {
            PerformerRig rig;
            PerformanceEvent e = phonemeEvent(0, c.phoneme);
            // 55 ms differs from the reset value of 90, so the table shows who uses the event's
            // release: only SIL and BREATH do. Vowels stay at 90, and the consonants bring their
            // own times of 20 to 40 ms.
            e.releaseMs = 55.0f;
            // At 48 kHz 480 samples are 10 ms, the lateness checked below for every phoneme.
            e.lateSamples = 480;
            e.noNoise = muted;
            rig.performer->pushEvent(e);
            rig.step();
            const SingerPerformer& p = *rig.performer;
            const char* name = phonemeInfo(c.phoneme).name;
            EXPECT_EQ(p.phoneme, c.phoneme) << name;
            EXPECT_FLOAT_EQ(p.voicing, c.voicing) << name;
            EXPECT_EQ(p.tract, c.tract) << name;
            EXPECT_FLOAT_EQ(p.releaseMs, c.releaseMs) << name;
            EXPECT_FLOAT_EQ(p.attackMs, c.attackMs) << name;
            EXPECT_EQ(p.renderer.noiseActive(), c.noise && !muted) << name << (muted ? " muted" : "");
            EXPECT_FLOAT_EQ(p.latenessMs, 10.0f) << name;
        }
    }
}

TEST(PerformerEvents, VowelsTakeTheirTractAndAFastAttackWhenAlreadyVoiced) {
    PerformerRig rig;
    SingerPerformer& p = *rig.performer;
    PerformanceEvent l = phonemeEvent(0, Phoneme::L);
    p.pushEvent(l);
    // Sample 32 lies in the same 64-sample call as the L at 0, so both are applied before the
    // checks. The S takes the voicing from 0.75 down to 0 but leaves the L's tract 11 standing.
    PerformanceEvent s = phonemeEvent(32, Phoneme::S);
    p.pushEvent(s);
    rig.step();
    EXPECT_EQ(p.tract, 11) << "an unvoiced consonant keeps the sounding tract";
    EXPECT_EQ(p.voicing, 0.0f);

    PerformanceEvent uw = phonemeEvent(64, Phoneme::UW);
    uw.lateSamples = 300;
    uw.deviations.attackMs = 70.0f; // the note's attack is used, not the event's
    // Set directly on the performer because a phoneme event does not replace the note's
    // deviations. The S left the voicing at 0, so the vowel starts from silence and takes this
    // full attack.
    p.deviations.attackMs = 55.0f;
    p.pushEvent(uw);
    rig.step();
    EXPECT_EQ(p.tract, -1);
    EXPECT_EQ(p.vowels, (std::array<std::uint8_t, 3>{10, 10, 10}));
    EXPECT_EQ(p.vowelWeights, (std::array<float, 3>{1.0f, 0.0f, 0.0f}));
    EXPECT_FLOAT_EQ(p.attackMs, 55.0f);
    EXPECT_FLOAT_EQ(p.lateSamples, 300.0f);

    p.pushEvent(phonemeEvent(128, Phoneme::IY));
    rig.step();
    // The UW left the voice sounding, so the change to IY takes the short 18 ms attack instead of
    // the note's 55 ms.
    EXPECT_FLOAT_EQ(p.attackMs, 18.0f);
    EXPECT_EQ(p.vowels[0], 7);
}

TEST(PerformerEvents, ConsonantNoiseIsLeftOutForSungVowelsAndTheDrone) {
    for (const bool drone : {false, true}) {
        PerformerRig rig;
        rig.ctx.droneSection = drone;
        // Each round has just one reason to leave the noise out: the first sings Aah outside a
        // drone section, the second sings words inside one. Either condition must be enough by
        // itself.
        rig.ctx.singOn = drone ? SingOn::Words : SingOn::Aah;
        rig.performer->pushEvent(phonemeEvent(0, Phoneme::S));
        rig.step();
        EXPECT_FALSE(rig.performer->renderer.noiseActive()) << drone;
    }
}

TEST(PerformerEvents, PhonemesWhileFollowingTheLeadOnlyGateTheVoice) {
    PerformerRig rig;
    rig.ctx.followLead = true;
    SingerPerformer& p = *rig.performer;

    PerformanceEvent sil = phonemeEvent(0, Phoneme::SIL);
    sil.releaseMs = 33.0f;
    p.pushEvent(sil);
    rig.step();
    EXPECT_TRUE(p.silent);
    EXPECT_FLOAT_EQ(p.releaseMs, 33.0f);

    p.pushEvent(phonemeEvent(rig.ctx.blockStart, Phoneme::S));
    rig.step();
    EXPECT_TRUE(p.silent) << "unvoiced phonemes keep the singer silent";
    EXPECT_EQ(p.voicing, 0.0f);
    EXPECT_FALSE(p.renderer.noiseActive()) << "the noise comes from the lead";

    PerformanceEvent aa = phonemeEvent(rig.ctx.blockStart, Phoneme::AA);
    aa.lateSamples = 256;
    p.pushEvent(aa);
    rig.step();
    EXPECT_FALSE(p.silent);
    EXPECT_FLOAT_EQ(p.voicing, 1.0f);
    EXPECT_EQ(p.tract, -1);
    EXPECT_FLOAT_EQ(p.lateSamples, 256.0f);

    p.pushEvent(phonemeEvent(rig.ctx.blockStart, Phoneme::M));
    // Without a lead to follow, M would set voicing 0.5 and tract 15. Here it opens the voice
    // fully, as a vowel does, and sets no tract.
    rig.step();
    EXPECT_FLOAT_EQ(p.voicing, 1.0f);
    EXPECT_EQ(p.tract, -1) << "the lead gives the vowel";
}

TEST(PerformerEvents, ABreathDuringAVoicedNoteDoesNothing) {
    PerformerRig rig;
    SingerPerformer& p = *rig.performer;
    rig.sing(57.0f);
    rig.run(0.05);
    p.pushEvent(breathEvent(rig.ctx.blockStart));
    rig.step();
    EXPECT_FALSE(p.renderer.noiseActive());

    // The release clears the note, and the same kind of breath event that was ignored before is
    // then heard as noise.
    p.pushEvent(releaseEvent(rig.ctx.blockStart, 120.0f));
    rig.step();
    EXPECT_FALSE(p.noteOn);
    EXPECT_FLOAT_EQ(p.releaseMs, 120.0f);
    p.pushEvent(breathEvent(rig.ctx.blockStart));
    rig.step();
    EXPECT_TRUE(p.renderer.noiseActive());
}

// The spring of one call as written: two half steps towards the target.
void springStep(float& pitch, float& velocity, float target, float dt, float ms, float overshoot) {
    const float distance = std::fabs(target - pitch);
    // Distances up to 2.5 semitones take the full time and larger ones less, down to 0.3 of it and
    // never under 12 ms. A fifth with 70 ms gives 70 * 2.5 / 7 = 25 ms. The 0.01 keeps a distance
    // of zero from dividing by zero.
    const float t = std::max(12.0f, ms * std::clamp(2.5f / std::max(distance, 0.01f), 0.3f, 1.0f));
    const float w = 2.6f / (t * 0.001f);
    const float z = 1.0f - 0.45f * overshoot / 14.0f;
    // The damping is twice the ratio times w, with the ratio held between 0.5 and 1. An overshoot
    // of 14 cents gives a ratio of 0.55 and so 1.1 w; from about 15.6 cents on it stays at w.
    const float c = z < 0.5f ? w : 2.0f * w * std::min(z, 1.0f);
    const float h = dt / 2.0f;
    // Velocity is updated first and the pitch then moves with the new velocity; swapping the two
    // gives other numbers. Both half steps keep the w and c found from the distance at the start
    // of the call.
    const float va = velocity + h * (w * w * (target - pitch) - c * velocity);
    const float pa = pitch + h * va;
    const float vb = va + h * (w * w * (target - pa) - c * va);
    pitch = pa + h * vb;
    velocity = vb;
}

// Queues a note now; the next 64-sample call moves the pitch one spring step on from where it was.
void expectSpringStep(PerformerRig& rig, const PerformanceEvent& note, float ms) {
    SingerPerformer& p = *rig.performer;
    // Pitch and velocity are copied before the step because the call overwrites them. The
    // prediction holds only for notes that glide from the current pitch; a fresh attack would
    // first move it to the scoop.
    float pitch = p.pitch;
    float velocity = p.pitchVelocity;
    p.pushEvent(note);
    rig.step(64);
    springStep(pitch, velocity, note.note, 64.0f / 48000.0f, ms, note.deviations.overshootCents);
    EXPECT_NEAR(p.pitch, pitch, 1e-4f);
}

TEST(PerformerGlide, GlideTimeAndDamping) {
    const SingerPerformer::Glide fifth = SingerPerformer::glideFor(7.0f, 70.0f, 0.0f);
    EXPECT_FLOAT_EQ(fifth.timeMs, 25.0f);
    EXPECT_NEAR(fifth.omega, 104.0f, 1e-3f);
    EXPECT_FLOAT_EQ(fifth.damping, 2.0f * fifth.omega) << "critically damped without overshoot";

    EXPECT_FLOAT_EQ(SingerPerformer::glideFor(-7.0f, 70.0f, 0.0f).timeMs, 25.0f);
    EXPECT_FLOAT_EQ(SingerPerformer::glideFor(1.0f, 70.0f, 0.0f).timeMs, 70.0f);
    EXPECT_FLOAT_EQ(SingerPerformer::glideFor(20.0f, 70.0f, 0.0f).timeMs, 21.0f); // 0.3 of the time at most
    // 0.3 of 30 ms would be 9 ms, so the floor of 12 ms applies.
    EXPECT_FLOAT_EQ(SingerPerformer::glideFor(20.0f, 30.0f, 0.0f).timeMs, 12.0f);
    EXPECT_FLOAT_EQ(SingerPerformer::glideFor(0.0f, 70.0f, 0.0f).timeMs, 70.0f);

    const SingerPerformer::Glide under = SingerPerformer::glideFor(2.0f, 70.0f, 14.0f);
    EXPECT_NEAR(under.damping, 1.1f * under.omega, 1e-3f);
    // At 15.5 cents the damping ratio is about 0.502, just above the limit, so the damping is
    // still slightly more than omega. At 15.7 it would be about 0.495 and is held at the limit.
    const SingerPerformer::Glide edge = SingerPerformer::glideFor(2.0f, 70.0f, 15.5f);
    EXPECT_GT(edge.damping, under.omega);
    for (const float overshoot : {15.7f, 30.0f, 100.0f}) {
        const SingerPerformer::Glide g = SingerPerformer::glideFor(2.0f, 70.0f, overshoot);
        EXPECT_FLOAT_EQ(g.damping, g.omega) << overshoot;
    }
}

TEST(PerformerGlide, ANewNoteScoopsFromBelowAndALoudOneGlidesFromWhereThePitchIs) {
    PerformerRig rig;
    SingerPerformer& p = *rig.performer;
    const float dt = 64.0f / 48000.0f;

    // Quiet: a fresh attack a scoop below, then one spring step.
    p.pushEvent(phonemeEvent(0, Phoneme::AA));
    p.pushEvent(noteEvent(0, 60.0f));
    rig.step();
    float pitch = 60.0f - 0.3f;
    float velocity = 0.0f;
    springStep(pitch, velocity, 60.0f, dt, 70.0f, 0.0f);
    EXPECT_NEAR(p.pitch, pitch, 1e-5f);
    EXPECT_NEAR(p.pitchVelocity, velocity, 1e-3f);
    EXPECT_EQ(p.noteCount, 1);

    rig.run(0.2);
    // The following notes glide only while the level is above 0.25, so this has to hold before
    // they are pushed.
    ASSERT_GT(p.level, 0.25f);

    // Loud, not tied: no new scoop; the pitch glides a fifth up over 25 ms from where it is.
    expectSpringStep(rig, noteEvent(rig.ctx.blockStart, 67.0f), 70.0f);
    EXPECT_FALSE(p.legato);
    EXPECT_EQ(p.noteCount, 2);
    // The untied note restarts the age at zero, and the call that applies it adds its own length.
    EXPECT_FLOAT_EQ(p.noteAge, dt);

    // Loud and tied: glides with the settle time and keeps the note count and age running.
    rig.run(0.2);
    const float age = p.noteAge;
    PerformanceEvent tied = noteEvent(rig.ctx.blockStart, 65.0f, true);
    // 140 ms differs from the 70 ms used for the untied note, so the predicted step matches only
    // if the settle time is taken. The distance of about 2 semitones is short enough not to
    // shorten it.
    tied.deviations.settleMs = 140.0f;
    expectSpringStep(rig, tied, 140.0f);
    EXPECT_TRUE(p.legato);
    EXPECT_EQ(p.noteCount, 2);
    EXPECT_NEAR(p.noteAge, age + dt, 1e-6f);

    // After the release the level falls; at 0.25 or below a tied note attacks afresh.
    p.pushEvent(releaseEvent(rig.ctx.blockStart, 40.0f));
    rig.run(0.3);
    ASSERT_LE(p.level, 0.25f);
    p.pushEvent(noteEvent(rig.ctx.blockStart, 62.0f, true));
    rig.step();
    EXPECT_FALSE(p.legato);
    EXPECT_EQ(p.noteCount, 3);
    // The pitch was near 65, so a glide down to 62 would still be above the note after one call. A
    // value just below 62 shows that the pitch was put at the scoop, 0.3 below the note.
    EXPECT_LT(p.pitch, 62.0f);
    EXPECT_GT(p.pitch, 61.6f);
}

TEST(PerformerGlide, OvershootOnlyWithAnUnderdampedSpring) {
    for (const float overshoot : {0.0f, 14.0f}) {
        PerformerRig rig;
        SingerPerformer& p = *rig.performer;
        rig.sing(60.0f);
        rig.run(0.3);
        PerformanceEvent up = noteEvent(rig.ctx.blockStart, 64.0f);
        up.deviations.overshootCents = overshoot;
        p.pushEvent(up);
        float highest = 0.0f;
        // 600 calls of 64 samples are 0.8 s, long enough for the pitch to settle on the new note,
        // so the loop catches the peak and the final check sees the resting pitch.
        for (int c = 0; c < 600; ++c) {
            rig.step();
            highest = std::max(highest, p.pitch);
        }
        // Critical damping approaches the note without crossing it, so only a rounding margin is
        // allowed. With 14 cents the ratio of 0.55 lets the pitch swing past before it settles.
        if (overshoot == 0.0f)
            EXPECT_LE(highest, 64.0f + 1e-4f);
        else
            EXPECT_GT(highest, 64.05f);
        EXPECT_NEAR(p.pitch, 64.0f, 1e-3f) << overshoot;
    }
}

} // namespace
} // namespace quillmora

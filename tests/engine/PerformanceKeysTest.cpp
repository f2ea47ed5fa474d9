/*
 * Checks how a captured performance and the engine parameters are reduced to 64-bit keys, and what
 * is measured when a performance is stamped. performanceDigest hashes what the choir sings;
 * stampPerformance stores that digest in the performance together with the lead level and the
 * sibilance flag; phraseCacheKey then combines the stored digest with parameters and the bank
 * name. A performance therefore has to be stamped before its key is taken. Most key tests change
 * one field at a time on fresh data and compare with a base value, while fixed constants pin the
 * exact byte order.
 */
#include "engine/PerformanceKeys.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace quillmora {
namespace {

// A small performance with one of everything the digest covers.
std::unique_ptr<CapturedPerformance> samplePerformance() {
    // Two calls give equal contents, so a test can edit one copy and compare it with the digest of
    // another. The edit tables index event 0, note 0 and step 0 of take 2, so these must exist.
    // The digest is left unstamped.
    auto p = std::make_unique<CapturedPerformance>();
    PhonemeEvent e;
    e.phoneme = Phoneme::AH;
    e.start = 4800;
    e.length = 9600;
    p->timeline.events.push_back(e);
    LeadNote n;
    n.start = 4800;
    n.length = 9600;
    n.note = 62;
    p->timeline.notes.push_back(n);
    ArrangementStep step;
    step.start = 4800;
    step.voicing = Voicing(74, 69, 62, 50);
    // The step goes into take 2 rather than the first, so the digest has to reach past take 0 to
    // notice edits to it.
    p->takes.takes[2].steps.push_back(step);
    p->timeline.totalSamples = 48000;
    p->origin = 96000;
    return p;
}

// The constant shows that the digest depends on contents alone, not on addresses or on anything
// that changes from run to run. KnownKeys starts from the same value, so a change to the digest's
// algorithm breaks both tests.
TEST(PerformanceDigestTest, EmptyPerformanceHasItsFixedDigest) {
    const auto p = std::make_unique<CapturedPerformance>();
    EXPECT_EQ(performanceDigest(*p), 0x1d1e78cc89871dfaull);
}

// One named change to a performance. It has to leave a value different from the one
// samplePerformance sets: otherwise a hashed case fails for no reason, and an ignored case passes
// without proving anything.
struct Edit {
    const char* what;
    std::function<void(CapturedPerformance&)> apply;
};

TEST(PerformanceDigestTest, ChangesWithWhatTheChoirSingsAndWithNothingElse) {
    // Starts, lengths, pitches and phonemes count, and so does the number of events, since
    // appending a copy of an existing one changes the digest. Changes of a single sample are
    // enough, and a rest of -1 is hashed like any other note value.
    const std::vector<Edit> hashed = {
        {"event start", [](CapturedPerformance& p) { p.timeline.events[0].start += 1; }},
        {"event length", [](CapturedPerformance& p) { p.timeline.events[0].length -= 1; }},
        {"event phoneme", [](CapturedPerformance& p) { p.timeline.events[0].phoneme = Phoneme::IY; }},
        {"another event", [](CapturedPerformance& p) { p.timeline.events.push_back(p.timeline.events[0]); }},
        {"note start", [](CapturedPerformance& p) { p.timeline.notes[0].start += 1; }},
        {"note length", [](CapturedPerformance& p) { p.timeline.notes[0].length += 1; }},
        {"note pitch", [](CapturedPerformance& p) { p.timeline.notes[0].note = 63; }},
        {"note off (-1)", [](CapturedPerformance& p) { p.timeline.notes[0].note = -1; }},
        {"step start", [](CapturedPerformance& p) { p.takes.takes[2].steps[0].start += 1; }},
        {"step soprano", [](CapturedPerformance& p) { p.takes.takes[2].steps[0].voicing.set(0, 76); }},
        {"step bass rests", [](CapturedPerformance& p) { p.takes.takes[2].steps[0].voicing.set(3, -1); }},
        {"host start", [](CapturedPerformance& p) { p.origin += 1; }},
        {"total samples", [](CapturedPerformance& p) { p.timeline.totalSamples += 1; }},
    };
    // Fields that must not disturb the digest. The stored digest is among them, so stamping a
    // performance twice gives the same value. A step's end is ignored although its start counts,
    // and the answers and the choir melody do not enter either.
    const std::vector<Edit> ignored = {
        {"event confidence", [](CapturedPerformance& p) { p.timeline.events[0].confidence = 0.3f; }},
        {"note velocity", [](CapturedPerformance& p) { p.timeline.notes[0].velocity = 0.9f; }},
        {"note continuation", [](CapturedPerformance& p) { p.timeline.notes[0].continuation = 1; }},
        {"frames", [](CapturedPerformance& p) { p.timeline.frames.resize(10); }},
        {"lyrics", [](CapturedPerformance& p) { p.timeline.lyrics = "la"; }},
        {"sample rate", [](CapturedPerformance& p) { p.sampleRate = 44100.0; }},
        {"key", [](CapturedPerformance& p) { p.key.tonic = 7; }},
        {"step chord change flag", [](CapturedPerformance& p) { p.takes.takes[2].steps[0].chordChange = 1; }},
        {"step end", [](CapturedPerformance& p) { p.takes.takes[2].steps[0].end += 10; }},
        {"answers", [](CapturedPerformance& p) { p.answers.push_back({1, 2, 3}); }},
        {"choir melody", [](CapturedPerformance& p) { p.choirMelody.push_back(LeadNote{}); }},
        {"typed", [](CapturedPerformance& p) { p.typed = true; }},
        {"stored digest", [](CapturedPerformance& p) { p.digest = 12345; }},
        {"lead level", [](CapturedPerformance& p) { p.level = 0.5f; }},
    };
    const std::uint64_t base = performanceDigest(*samplePerformance());
    for (const Edit& e : hashed) {
        auto p = samplePerformance();
        e.apply(*p);
        EXPECT_NE(performanceDigest(*p), base) << e.what;
    }
    for (const Edit& e : ignored) {
        auto p = samplePerformance();
        e.apply(*p);
        EXPECT_EQ(performanceDigest(*p), base) << e.what;
    }
}

// The same idea as Edit, for engine parameters: the name is printed on failure, and the change
// starts from default parameters.
struct ParamEdit {
    const char* what;
    std::function<void(EngineParams&)> apply;
};

// Each edit moves one field away from its default.
const std::vector<ParamEdit>& hashedParamEdits() {
    // Section fields are spread over the four sections, each tried in one of them: enable in
    // section 0, people in 1, power in 2, human in 3 and so on. The last entry shows that floats
    // are hashed by their bits: -0.0f compares equal to 0.0f but has its sign bit set, so it makes
    // another key.
    static const std::vector<ParamEdit> edits = {
        {"seed", [](EngineParams& p) { p.seed ^= 1; }},
        {"mode", [](EngineParams& p) { p.mode = 0; }},
        {"take", [](EngineParams& p) { p.take = 2; }},
        {"people", [](EngineParams& p) { p.people = 32; }},
        {"conductor", [](EngineParams& p) { p.conductor = 0.51f; }},
        {"tightness", [](EngineParams& p) { p.tightness = 0.1f; }},
        {"human", [](EngineParams& p) { p.human = 0.2f; }},
        {"power", [](EngineParams& p) { p.power = 0.9f; }},
        {"diction", [](EngineParams& p) { p.diction = 0.7f; }},
        {"vibrato", [](EngineParams& p) { p.vibrato = 0.1f; }},
        {"breath", [](EngineParams& p) { p.breath = 0.0f; }},
        {"expression", [](EngineParams& p) { p.expression = 0.3f; }},
        {"pitchfollow", [](EngineParams& p) { p.pitchfollow = 0.0f; }},
        {"divisi", [](EngineParams& p) { p.divisi = 2; }},
        {"density", [](EngineParams& p) { p.density = 0.5f; }},
        {"unison", [](EngineParams& p) { p.unison = 0.25f; }},
        {"key", [](EngineParams& p) { p.key = 3; }},
        {"scale", [](EngineParams& p) { p.scale = 1; }},
        {"style", [](EngineParams& p) { p.style = 2; }},
        {"melody", [](EngineParams& p) { p.melody = 1; }},
        {"followdiatonic", [](EngineParams& p) { p.followdiatonic = false; }},
        {"voicesource", [](EngineParams& p) { p.voicesource = 1; }},
        {"register", [](EngineParams& p) { p.register_ = 0; }},
        {"choir", [](EngineParams& p) { p.choir = 5; }},
        {"leadvoice", [](EngineParams& p) { p.leadvoice = 2; }},
        {"followstack", [](EngineParams& p) { p.followstack = 3; }},
        {"answer", [](EngineParams& p) { p.answer = true; }},
        {"drone", [](EngineParams& p) { p.drone = 1; }},
        {"suboctave", [](EngineParams& p) { p.suboctave = 2; }},
        {"tone", [](EngineParams& p) { p.tone = 1; }},
        {"singon", [](EngineParams& p) { p.singon = 3; }},
        {"s_enable", [](EngineParams& p) { p.sections[0].enable = false; }},
        {"a_people", [](EngineParams& p) { p.sections[1].people = 6; }},
        {"t_power", [](EngineParams& p) { p.sections[2].power = 0.5f; }},
        {"b_human", [](EngineParams& p) { p.sections[3].human = -0.5f; }},
        {"s_tight", [](EngineParams& p) { p.sections[0].tight = 0.2f; }},
        {"a_vibrato", [](EngineParams& p) { p.sections[1].vibrato = 0.3f; }},
        {"t_diction", [](EngineParams& p) { p.sections[2].diction = -0.1f; }},
        {"b_formant", [](EngineParams& p) { p.sections[3].formant = 0.4f; }},
        {"s_octave", [](EngineParams& p) { p.sections[0].octave = -1; }},
        {"a_follow", [](EngineParams& p) { p.sections[1].follow = 7; }},
        {"b_followcustom", [](EngineParams& p) { p.sections[3].followcustom = -3; }},
        {"unison as negative zero (another bit pattern)", [](EngineParams& p) { p.unison = -0.0f; }},
    };
    return edits;
}

// A field in this table changes the key on its own, with the others left at their defaults. A
// parameter that starts to affect the sung phrase belongs in this table, not in the ignored one
// below.
TEST(PhraseCacheKeyTest, ChangesWithEveryHashedField) {
    auto perf = samplePerformance();
    stampPerformance(*perf);
    const EngineParams defaults;
    const std::uint64_t base = phraseCacheKey(*perf, defaults, nullptr);
    for (const ParamEdit& e : hashedParamEdits()) {
        EngineParams p;
        e.apply(p);
        EXPECT_NE(phraseCacheKey(*perf, p, nullptr), base) << e.what;
    }
    // The performance enters through its stored digest only.
    auto restamped = samplePerformance();
    // The contents match the base performance and only the stored digest differs, by one, which is
    // enough to change the key.
    restamped->digest = perf->digest + 1;
    EXPECT_NE(phraseCacheKey(*restamped, defaults, nullptr), base);
    auto unstamped = samplePerformance();
    unstamped->timeline.totalSamples += 5; // the digest would differ, but the stored field is what counts
    unstamped->digest = perf->digest;
    // The key does not rehash the performance, so one edited after stamping keeps its old key
    // until it is stamped again.
    EXPECT_EQ(phraseCacheKey(*unstamped, defaults, nullptr), base);
}

TEST(PhraseCacheKeyTest, StagingMixingAndLevelsLeaveTheKeyAlone) {
    // The counterpart of hashedParamEdits: changing these must give the same key as the defaults.
    // Neighbouring fields can fall on different sides. For instance, answer is hashed but
    // answertime is not, and a section's power is hashed but its level is not.
    const std::vector<ParamEdit> ignored = {
        {"lyric source", [](EngineParams& p) { p.source = 1; }},
        {"midifill", [](EngineParams& p) { p.midifill = false; }},
        {"quality", [](EngineParams& p) { p.quality = 1; }},
        {"s_mute", [](EngineParams& p) { p.sections[0].mute = true; }},
        {"a_solo", [](EngineParams& p) { p.sections[1].solo = true; }},
        {"t_level", [](EngineParams& p) { p.sections[2].level = -6.0f; }},
        {"b_width", [](EngineParams& p) { p.sections[3].width = 2.0f; }},
        {"s_posx", [](EngineParams& p) { p.sections[0].posx = 1.5f; }},
        {"a_posy", [](EngineParams& p) { p.sections[1].posy = -1.0f; }},
        {"formation", [](EngineParams& p) { p.formation = 5; }},
        {"spread", [](EngineParams& p) { p.spread = 0.1f; }},
        {"depth", [](EngineParams& p) { p.depth = 0.9f; }},
        {"stagesize", [](EngineParams& p) { p.stagesize = 1.0f; }},
        {"stagemode", [](EngineParams& p) { p.stagemode = 1; }},
        {"leadx", [](EngineParams& p) { p.leadx = 1.0f; }},
        {"leady", [](EngineParams& p) { p.leady = 1.0f; }},
        {"home microphone", [](EngineParams& p) {
             // The flag and the coordinate change together, so this case covers both at once.
             p.homeMicSet = true;
             p.homeMicX = 2.0f;
         }},
        {"room", [](EngineParams& p) { p.room.reverbtime = 5.0f; }},
        {"main microphone", [](EngineParams& p) { p.mics.mainx = 3.0f; }},
        {"mictype", [](EngineParams& p) { p.mics.mictype = 4; }},
        {"mainlevel", [](EngineParams& p) { p.mics.mainlevel = 0.5f; }},
        {"reverb", [](EngineParams& p) { p.reverb = 0.2f; }},
        {"echo", [](EngineParams& p) { p.echo = 0.5f; }},
        {"echotime", [](EngineParams& p) { p.echotime = 1; }},
        {"echofeedback", [](EngineParams& p) { p.echofeedback = 0.6f; }},
        {"drylevel", [](EngineParams& p) { p.drylevel = -3.0f; }},
        {"choirlevel", [](EngineParams& p) { p.choirlevel = 0.5f; }},
        {"blend", [](EngineParams& p) { p.blend = 0.9f; }},
        {"body", [](EngineParams& p) { p.body = 0.4f; }},
        {"outgain", [](EngineParams& p) { p.outgain = 3.0f; }},
        {"morph", [](EngineParams& p) { p.morph = 0.5f; }},
        {"morphtarget", [](EngineParams& p) { p.morphtarget = 9; }},
        {"answertime", [](EngineParams& p) { p.answertime = 4; }},
        {"copyruns", [](EngineParams& p) { p.copyruns = true; }},
        {"bypass", [](EngineParams& p) { p.bypass = true; }},
        {"leadmute", [](EngineParams& p) { p.leadmute = true; }},
        {"leadsolo", [](EngineParams& p) { p.leadsolo = true; }},
    };
    auto perf = samplePerformance();
    stampPerformance(*perf);
    const std::uint64_t base = phraseCacheKey(*perf, EngineParams{}, nullptr);
    for (const ParamEdit& e : ignored) {
        EngineParams p;
        e.apply(p);
        EXPECT_EQ(phraseCacheKey(*perf, p, nullptr), base) << e.what;
    }
}

// Reference values worked out independently of this code, to pin the order and the width of every value:
// defaults (the four sound switches all off leave no trace); negative offsets that stay negative enter
// sign-extended; the bank name's bytes come last.
TEST(PhraseCacheKeyTest, KnownKeys) {
    auto perf = std::make_unique<CapturedPerformance>();
    stampPerformance(*perf);
    // Checked first, and fatally, so that a changed digest is not mistaken for a fault in the
    // key's own layout.
    ASSERT_EQ(perf->digest, 0x1d1e78cc89871dfaull);

    EXPECT_EQ(phraseCacheKey(*perf, EngineParams{}, nullptr), 0x120c24c8afa601daull);

    // In eight bits -3 is 0xFD. Widened with its sign, the added upper bits are ones; widened
    // without it, they would be zeros and the constant would not match.
    EngineParams negative;
    negative.key = -3;
    negative.melody = -5;
    negative.sections[0].octave = -3;
    negative.sections[0].followcustom = -70;
    EXPECT_EQ(phraseCacheKey(*perf, negative, nullptr), 0x9e01bda07a0ecf0cull);

    // Combines a switch that is on, small negative section offsets and a bank name in one key, so
    // the constant also covers the parts that the default key leaves out.
    EngineParams drone;
    drone.drone = 1;
    drone.sections[0].octave = -1;
    drone.sections[0].followcustom = -5;
    auto bank = std::make_unique<SingerSourceBank>();
    bank->name = "Dev";
    EXPECT_EQ(phraseCacheKey(*perf, drone, bank.get()), 0x3ce229d2ac9beb3eull);
}

// Only the name of a bank enters the key. Two banks with the same name share keys even when the
// description and the development flag differ, so banks that sound different need different names.
TEST(PhraseCacheKeyTest, BankNameBytesCount) {
    auto perf = samplePerformance();
    stampPerformance(*perf);
    const EngineParams p;
    auto a = std::make_unique<SingerSourceBank>();
    auto b = std::make_unique<SingerSourceBank>();
    a->name = "Chapel";
    b->name = "Chapel";
    b->description = "another description";
    b->developmentOnly = true;
    EXPECT_EQ(phraseCacheKey(*perf, p, a.get()), phraseCacheKey(*perf, p, b.get()));
    // A trailing space is enough to make another key: the name is hashed byte for byte, without
    // trimming.
    b->name = "Chapel ";
    EXPECT_NE(phraseCacheKey(*perf, p, a.get()), phraseCacheKey(*perf, p, b.get()));
    EXPECT_NE(phraseCacheKey(*perf, p, a.get()), phraseCacheKey(*perf, p, nullptr));
    // A bank without a name adds no bytes.
    b->name.clear();
    // A nameless bank therefore cannot be told from no bank at all by its key.
    EXPECT_EQ(phraseCacheKey(*perf, p, b.get()), phraseCacheKey(*perf, p, nullptr));
    // Non-ASCII bytes enter unsigned, so they differ from any ASCII name.
    b->name = "\xc3\xa9";
    EXPECT_NE(phraseCacheKey(*perf, p, b.get()), phraseCacheKey(*perf, p, nullptr));
}

// Frames with a given level; voiced ones have clarity 0.9, both sibilance bands when `sibilant`.
void addFrames(CapturedPerformance& p, const std::vector<float>& levels, bool voiced, bool sibilant) {
    // Appends to the frames already there, so a test mixes kinds by calling it several times. The
    // clarities 0.9 and 0.2 lie well on either side of the voicing limit of 0.4, which
    // WithoutVoicedFramesTheLevelIsKept probes exactly.
    for (float level : levels) {
        ArticFrame f;
        f.rms = level;
        f.clarity = voiced ? 0.9f : 0.2f;
        f.sBand = sibilant ? 0.01f : 0.0f;
        f.shBand = sibilant ? 0.02f : 0.0f;
        p.timeline.frames.push_back(f);
    }
}

// The cases fit a sorted index of 0.9 * (n - 1) rounded down. Eleven frames give index 9 and so
// 0.10, ten give 8.1 and so index 8, and two give 0.9 and so index 0, the quieter one. Rounding to
// nearest would pick 0.5 instead of 0.2 in the two-frame case. The result is never below 0.0001,
// so a silent lead does not give a level of 0.
TEST(StampPerformanceTest, LeadLevelIsTheNinetiethPercentileOfVoicedFrames) {
    struct Case {
        const char* what;
        std::vector<float> voiced;
        float expected;
    } cases[] = {
        {"one voiced frame: index 0", {0.3f}, 0.3f},
        {"eleven voiced frames: sorted index 9", {0.11f, 0.01f, 0.10f, 0.02f, 0.09f, 0.03f, 0.08f, 0.04f, 0.07f,
                                                  0.05f, 0.06f},
         0.10f},
        {"two frames: index 0", {0.5f, 0.2f}, 0.2f},
        {"ten frames: index 8", {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f, 1.0f}, 0.9f},
        {"quiet lead floors at 0.0001", {0.0f, 0.00001f}, 0.0001f},
    };
    for (const Case& c : cases) {
        auto p = std::make_unique<CapturedPerformance>();
        // These are louder than most of the voiced levels, so counting them would show: with the
        // single voiced 0.3 the sorted index would become 1 and the level 0.9.
        addFrames(*p, {0.9f, 0.95f}, false, false); // unvoiced frames never count
        addFrames(*p, c.voiced, true, false);
        stampPerformance(*p);
        EXPECT_FLOAT_EQ(p->level, c.expected) << c.what;
        // Stamping stores the digest as well as the level. Frames are not part of the digest, so
        // measuring them cannot alter it.
        EXPECT_EQ(p->digest, performanceDigest(*p)) << c.what;
    }
}

// With nothing to measure, the level keeps whatever it had before: the default 0.05 in a fresh
// performance, or the 0.2 set by hand. The sibilance flag stays false, since no voiced frame can
// be a majority of none.
TEST(StampPerformanceTest, WithoutVoicedFramesTheLevelIsKept) {
    auto fresh = std::make_unique<CapturedPerformance>();
    stampPerformance(*fresh);
    EXPECT_FLOAT_EQ(fresh->level, 0.05f);
    EXPECT_FALSE(fresh->sibilanceMeasured);

    auto edge = std::make_unique<CapturedPerformance>();
    edge->level = 0.2f;
    ArticFrame f;
    // The limit has to be compared as a float. 0.4f is slightly above the double 0.4, so a
    // comparison in double would count this frame as voiced, set the level to 0.7 and raise the
    // sibilance flag.
    f.clarity = 0.4f; // not above 0.4: not voiced
    f.rms = 0.7f;
    f.sBand = f.shBand = 1.0f;
    edge->timeline.frames.push_back(f);
    stampPerformance(*edge);
    EXPECT_FLOAT_EQ(edge->level, 0.2f);
    EXPECT_FALSE(edge->sibilanceMeasured);
}

// The share is taken over voiced frames only: 3 of 5 raises the flag, 2 of 4 does not. Typed
// lyrics keep it false even when 5 of 5 frames are sibilant.
TEST(StampPerformanceTest, LeadAudioCheckNeedsMoreThanHalfOfTheVoicedFramesSibilant) {
    struct Case {
        int sibilant, plain;
        bool typed;
        bool expected;
    } cases[] = {
        {3, 2, false, true},
        {2, 2, false, false}, // exactly half is not more than half
        {1, 0, false, true},
        {0, 4, false, false},
        {5, 0, true, false}, // typed lyrics never check the lead audio
    };
    for (const Case& c : cases) {
        auto p = std::make_unique<CapturedPerformance>();
        p->typed = c.typed;
        addFrames(*p, std::vector<float>(static_cast<std::size_t>(c.sibilant), 0.2f), true, true);
        addFrames(*p, std::vector<float>(static_cast<std::size_t>(c.plain), 0.4f), true, false);
        // If these six counted, the case with 0 of 4 would become 6 of 10 and wrongly pass the
        // half.
        addFrames(*p, std::vector<float>(6, 0.1f), false, true); // sibilant but unvoiced: ignored
        stampPerformance(*p);
        EXPECT_EQ(p->sibilanceMeasured, c.expected) << c.sibilant << " of " << c.sibilant + c.plain;
        // The level is measured for typed lyrics too.
        EXPECT_GT(p->level, 0.1f);
    }
}

// A NaN compares false with everything, which breaks the ordering a sort relies on, and an
// infinity could itself be picked as the level. The test does not fix which value results, only
// that it is finite and not below the 0.0001 floor.
TEST(StampPerformanceTest, DamagedFrameLevelsStayFinite) {
    auto p = std::make_unique<CapturedPerformance>();
    addFrames(*p, {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 0.3f}, true,
              false);
    stampPerformance(*p);
    EXPECT_TRUE(std::isfinite(p->level));
    EXPECT_GE(p->level, 0.0001f);
}

} // namespace
} // namespace quillmora

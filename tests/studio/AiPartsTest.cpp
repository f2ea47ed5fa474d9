// AI-sung parts with the stand-in "sing" package: what a part is prepared to sing (the lead's words gated to
// where the lead sings, a moving vowel, its own guide's content), how the raw output is shaped (rate, level,
// tone, de-hiss, air cut, breaths), and the faster plan of a big choir, whose made parts must sound at their
// own pitch and follow their guide's level.

#include "studio/AiParts.h"
#include "studio/FasterPlan.h"
#include "studio/GuideRender.h"
#include "studio/StudioRender.h"

#include "analysis/Fft.h"
#include "analysis/Phoneme.h"
#include "analysis/PitchTracker.h"
#include "studio/ProductFolders.h"
#include "studio/Resample.h"
#include "tests/support/AiSingerPackage.h"
#include "tests/support/QvwContentModel.h"
#include "tests/support/StudioProfilesFile.h"
#include "voices/DemoVocal.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>

namespace quillmora::studio {
namespace {

namespace fs = std::filesystem;
constexpr double kRate = 48000.0;

const std::vector<test::ProfileSinger> kSingers = {
    {"w_alto", "woman", 62.0f, "Studio A"},
    {"w_soprano", "woman", 70.0f, "Tarnwell"},
    {"m_bass", "man", 45.0f, "Studio B"},
    {"m_tenor", "man", 55.0f, "Studio B"},
};

// Sets an environment variable for the length of a scope. Leaving the scope removes it and does
// not bring back an earlier value. The name is kept as a pointer, so it has to outlive the object,
// as a literal does. The environment belongs to the whole process, so a switch must be set before
// the code that reads it runs.
struct Switch {
    const char* name;
    Switch(const char* n, const char* value) : name(n) { setenv(n, value, 1); }
    ~Switch() { unsetenv(name); }
};

// Voices with the stand-in AI singer (singing its pitch as a sine) and a vowel table whose rows are numbered.
const StudioVoices& voices() {
    static const std::unique_ptr<StudioVoices> v = [] {
        const fs::path root = fs::temp_directory_path() / ("ai_parts_" + std::to_string(getpid()));
        fs::create_directories(root / "home");
        setenv("HOME", (root / "home").c_str(), 1);
        setenv("XDG_CACHE_HOME", (root / "home" / "cache").c_str(), 1);
        setenv("QUILLMORA_STUDIO_NO_CHUNK_CACHE", "1", 1);
        setStudioProduct("Pellavine 2", true);
        const fs::path folder = root / "voices";
        fs::create_directories(folder);
        test::AiSingerFixture fixture;
        fixture.singers = {"w_alto", "w_soprano", "m_bass", "m_tenor"};
        // The table has 3 slabs of 4 rows, and a row is filled with its own number counted through
        // the slabs. A content row taken from it therefore tells which slab and row it came from:
        // slab 2 holds 8 to 11.
        std::vector<float> rows(3 * 4 * 768);
        for (std::size_t i = 0; i < rows.size(); ++i)
            rows[i] = static_cast<float>(i / 768); // slab * 4 + row
        test::QvwWriter vowels;
        vowels.add("vowels", {3, 4, 768}, rows);
        auto out = std::make_unique<StudioVoices>();
        std::string err;
        // The chain stops at the first step that fails. The vowel table goes into the same folder
        // as the singer package, so it is written after it, and load comes last because it reads
        // all of these files.
        const bool ok = test::writeContentModel((folder / "content.qvw").string(), 0x2b) &&
                        test::writeStudioProfiles((folder / "profiles.qvw").string(), kSingers) &&
                        fixture.write(folder / "ai") && vowels.write((folder / "ai" / "vowels.qvw").string()) &&
                        out->load(folder.string(), err);
        EXPECT_TRUE(ok) << err;
        EXPECT_TRUE(out->aiSinger.isLoaded()) << out->message;
        fs::remove_all(root);
        return out;
    }();
    return *v;
}

std::vector<float> sine(double hz, double seconds, double amp, double rate = kRate) {
    std::vector<float> x(static_cast<std::size_t>(seconds * rate));
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<float>(amp * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / rate));
    return x;
}

// The small constant keeps silence finite at -200 dB instead of minus infinity.
double rmsDb(const std::vector<float>& x, std::size_t from, std::size_t to) {
    double s = 0.0;
    to = std::min(to, x.size());
    for (std::size_t i = from; i < to; ++i)
        s += static_cast<double>(x[i]) * x[i];
    return 10.0 * std::log10(s / static_cast<double>(std::max<std::size_t>(to - from, 1)) + 1e-20);
}

// Energy in dB of the band lo..hi Hz over the middle of the signal.
double bandDb(const std::vector<float>& x, double rate, double lo, double hi) {
    constexpr int kBits = 13, kN = 1 << kBits;
    const FFT fft(kBits);
    double sum = 0.0;
    for (std::size_t a = x.size() / 4; a + kN <= x.size() * 3 / 4 + kN && a + kN <= x.size(); a += kN) {
        std::vector<float> re(kN), im(kN, 0.0f);
        for (int i = 0; i < kN; ++i)
            re[static_cast<std::size_t>(i)] =
                x[a + static_cast<std::size_t>(i)] * static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * i / kN));
        fft.forward(re.data(), im.data());
        for (int k = 0; k <= kN / 2; ++k) {
            const double f = k * rate / kN;
            if (f >= lo && f < hi)
                sum += static_cast<double>(re[static_cast<std::size_t>(k)]) * re[static_cast<std::size_t>(k)] +
                       static_cast<double>(im[static_cast<std::size_t>(k)]) * im[static_cast<std::size_t>(k)];
        }
    }
    return 10.0 * std::log10(sum + 1e-20);
}

// The median over the voiced frames shrugs off a few octave errors of the tracker. With no voiced
// frame the result is 0, which callers can tell from a pitch.
double medianPitch(const std::vector<float>& x, double rate) {
    std::vector<float> hz, clarity;
    trackPitch(x, rate, hz, clarity);
    std::vector<float> voiced;
    for (float f : hz)
        if (f > 0.0f)
            voiced.push_back(f);
    if (voiced.empty())
        return 0.0;
    std::nth_element(voiced.begin(), voiced.begin() + static_cast<std::ptrdiff_t>(voiced.size() / 2), voiced.end());
    return voiced[voiced.size() / 2];
}

// A request that sings at `hz` with level 0.5 everywhere but where `quiet` says, 100 curve frames a second.
PrerenderResult::Request request(double seconds, float hz, double delaySamples = 0.0,
                                 const std::function<bool(double)>& quiet = {}) {
    PrerenderResult::Request r;
    r.curveRate = 100.0;
    const auto n = static_cast<std::size_t>(seconds * 100.0);
    for (std::size_t q = 0; q < n; ++q) {
        const bool off = quiet && quiet(static_cast<double>(q) / 100.0);
        r.f0.push_back(off ? 0.0f : hz);
        r.level.push_back(off ? 0.0f : 0.5f);
        r.phoneme.push_back(static_cast<std::uint8_t>(Phoneme::AA));
        r.delay.push_back(static_cast<float>(delaySamples));
        r.unvoiced.push_back(0);
    }
    return r;
}

// The lead's content, encoded once per distinct lead for the whole program.
std::vector<float> contentOf(const std::vector<float>& lead, int& frames) {
    static std::vector<std::pair<std::vector<float>, std::pair<std::vector<float>, int>>> held;
    for (const auto& [audio, encoded] : held)
        if (audio == lead) {
            frames = encoded.second;
            return encoded.first;
        }
    std::vector<float> content = voices().encoder.encodeLong(resample(lead, kRate, 16000.0), frames, 1);
    held.push_back({lead, {content, frames}});
    return content;
}

// One analysed part on a sine guide, with its own guide cache and request table, ready for preparation.
struct OnePart {
    std::vector<Part> parts;
    PhraseCache guides;
    PrerenderResult::Request req;
    RequestTable requests{};
    std::vector<float> leadLoudness;
    std::vector<float> content;
    int contentFrames = 0;
    LeadTables tables;
    EngineParams params;

    OnePart(const std::vector<float>& lead, const std::vector<float>& guide, PrerenderResult::Request r,
            const char* singer = "w_alto")
        : req(std::move(r)) {
        guides.sampleRate = kRate;
        guides.setTrack(3, guide);
        requests[3] = &req;
        // Order matters: the loudness is measured first because both the lead tables and the part
        // analysis read it, and the tables also need the number of content frames.
        leadLoudness = loudnessEnvelope(resample(lead, kRate, kAnalysisRate));
        content = contentOf(lead, contentFrames);
        tables = buildLeadTables(leadLoudness, contentFrames);
        Part p;
        p.slot = 3;
        analyseSlot(p, guide, kRate, &req, leadLoudness, false);
        const auto& names = voices().profiles.singers;
        // A name that is not in the profiles leaves the singer as Part starts it.
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i].name == singer)
                p.singer = static_cast<int>(i);
        parts.push_back(std::move(p));
    }

    AiPrepContext context() {
        AiPrepContext c;
        c.parts = &parts;
        c.guides = &guides;
        c.voices = &voices();
        c.singers = &voices().profiles.singers;
        c.requests = &requests;
        // Parameters are copied here, so a test has to change them before it asks for the context.
        c.params = params;
        c.content = &content;
        c.contentFrames = contentFrames;
        c.tables = &tables;
        c.leadLoudness = &leadLoudness;
        return c;
    }
};

// A lead that sings for its first second and is silent for the second.
std::vector<float> halfSungLead() {
    std::vector<float> lead = sine(220.0, 2.0, 0.3);
    std::fill(lead.begin() + static_cast<std::ptrdiff_t>(kRate), lead.end(), 0.0f);
    return lead;
}

TEST(AiPartsTest, PerSingerSwitchListsReadTheSingersNumberWithinBounds) {
    // The name must match in full, so "w_alto_b" does not count for "w_alto". A value is held
    // between 0 and the maximum: 500 becomes 40 and -6 becomes 0. One that is missing, not a
    // number or too large for a double gives the fallback instead, so 1e400 yields 0 and not 40.
    const struct {
        const char* list;
        float want;
    } cases[] = {
        {"w_alto:3", 3.0f},   {"m_bass:1,w_alto:2.5", 2.5f}, {"w_alto_b:9,w_alto:1", 1.0f},
        {"m_bass:4", 0.0f},   {"-", 0.0f},                   {"", 0.0f},
        {"w_alto:500", 40.0f}, {"w_alto:-6", 0.0f},          {"w_alto:nan", 0.0f},
        {"w_alto:", 0.0f},    {"w_alto:1e400", 0.0f},
    };
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ(perSingerValue(c.list, "w_alto", 0.0f, kMaxDehissDb), c.want) << c.list;
}

TEST(AiPartsTest, LeadTablesGateWhereTheLeadSingsAndFillShortGaps) {
    // 5 ms loudness: loud for 0.4 s, a 60 ms gap, loud again to 1 s, then quiet.
    std::vector<float> loud(static_cast<std::size_t>(1.6 * kAnalysisRate / kLoudnessHop), -11.5f);
    const auto hop = [](double s) { return static_cast<std::size_t>(s * kAnalysisRate / kLoudnessHop); };
    for (std::size_t j = 0; j < loud.size(); ++j)
        if ((j >= hop(0.4) && j < hop(0.46)) || j >= hop(1.0))
            loud[j] = -11.5f;
        else
            loud[j] = -2.0f - 0.001f * static_cast<float>(j);
    // 80 content frames of 20 ms cover the 1.6 s of loudness. Frame 21 is at 0.42 s, inside the
    // gap; frame 50 is at 1.0 s, just past the last loud one; frame 60, at 1.2 s, is clearly
    // closed.
    const LeadTables t = buildLeadTables(loud, 80);
    EXPECT_EQ(t.leadGate[21], 1); // the 60 ms gap is filled
    EXPECT_EQ(t.leadGate[50], 1); // the widening after the last loud frame
    EXPECT_EQ(t.leadGate[60], 0);
    // A quiet frame after the loud run stands in for the loudest of the last 15 loud frames.
    EXPECT_GE(t.sourceFrame[60], 35);
    EXPECT_LE(t.sourceFrame[60], 49);
    EXPECT_EQ(t.sourceFrame[10], 10);
    // With no loudness at all the threshold still takes a defined value.
    EXPECT_NEAR(buildLeadTables({}, 0).threshold, -34.03f, 1e-4f);
}

// Three clocks meet here: content frames last 20 ms, pitch, request and quiet flags 10 ms. The 2 s
// part therefore has 100 frames and 200 pitch values, and index 170 of the request is 1.7 s, well
// inside the lead's silent second.
TEST(AiPartsTest, WordsPartsReadTheLeadAndAreGatedToWhereItSings) {
    OnePart one(halfSungLead(), sine(220.0, 2.0, 0.2), request(2.0, 220.0f));
    AiPreparation prep(one.context());
    AiPrep* p = prep.prepare(0);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->shaping.leadWords);
    // Nothing is stored for such a part, since its rows are fetched from the lead's content
    // through contentSource when asked for.
    EXPECT_TRUE(p->content.empty());
    EXPECT_EQ(p->frames, 100);
    EXPECT_EQ(p->pitch.size(), 200u);
    EXPECT_NEAR(p->pitch[100], 220.0f, 3.0f);
    EXPECT_EQ(p->seed & 1u, 1u);
    ASSERT_NE(p->shaping.gatedRequest, nullptr);
    EXPECT_EQ(one.requests[3], p->shaping.gatedRequest.get()); // the slot now reads the gated copy
    EXPECT_GT(p->shaping.gatedRequest->level[50], 0.0f);
    EXPECT_EQ(p->shaping.gatedRequest->level[170], 0.0f); // the lead is silent there
    // Rows of the sung first half are lead content; where the gate closed, the content of silence.
    std::vector<float> rows(2 * 768);
    // Frame 20 is at 0.4 s, where the lead sings, and frame 90 at 1.8 s, where it has stopped.
    p->contentSource(20, 1, rows.data());
    p->contentSource(90, 1, rows.data() + 768);
    const std::vector<float>& silence = prep.silence();
    ASSERT_EQ(silence.size(), 768u);
    EXPECT_NE(std::vector<float>(rows.begin(), rows.begin() + 768), silence);
    EXPECT_EQ(std::vector<float>(rows.begin() + 768, rows.end()), silence);
    // The quiet frames cover the gated silence, not the sung half.
    ASSERT_EQ(p->quiet, &p->shaping.quietFlags);
    EXPECT_EQ(p->shaping.quietFlags[50], 0);
    EXPECT_EQ(p->shaping.quietFlags[150], 1);
    // A second call must return the same object, because a new one would move the request and
    // flags that others already point to.
    EXPECT_EQ(prep.prepare(0), p); // kept

    // The performer's own request sings for the full 2 s, so with the gate off the silent half of
    // the lead no longer counts as quiet.
    const Switch noGate("QUILLMORA_STUDIO_NO_GATE", "1");
    OnePart ungated(halfSungLead(), sine(220.0, 2.0, 0.2), request(2.0, 220.0f));
    AiPreparation prep2(ungated.context());
    ASSERT_NE(prep2.prepare(0), nullptr);
    EXPECT_EQ(prep2.get(0)->shaping.gatedRequest, nullptr);
    EXPECT_EQ(prep2.get(0)->shaping.quietFlags[150], 0);
}

TEST(AiPartsTest, DroneOrGuideContentSwitchSingsTheGuidesOwnContent) {
    for (int variant = 0; variant < 2; ++variant) {
        OnePart one(halfSungLead(), sine(220.0, 2.0, 0.2), request(2.0, 220.0f));
        one.params.drone = variant == 0 ? 1 : 0;
        std::unique_ptr<Switch> own;
        // The switch is held by a pointer inside the loop, so it ends with its own round and
        // cannot reach another variant.
        if (variant == 1)
            own = std::make_unique<Switch>("QUILLMORA_STUDIO_AI_GUIDE_CONTENT", "1");
        AiPreparation prep(one.context());
        const AiPrep* p = prep.prepare(0);
        ASSERT_NE(p, nullptr) << variant;
        EXPECT_FALSE(p->shaping.leadWords);
        // The encoder loses a little at the edges, so 2 s may come to slightly fewer than 100
        // frames. Rows are stored in the preparation this time, and the request is not gated
        // because the lead's silence does not matter to a part without its words.
        EXPECT_GE(p->frames, 98); // the encoder's own frames of the guide's 2 s
        EXPECT_EQ(p->content.size(), static_cast<std::size_t>(p->frames) * 768u);
        EXPECT_EQ(p->shaping.gatedRequest, nullptr);
    }
}

TEST(AiPartsTest, VowelPartsMoveOneTableRowEveryEightFrames) {
    OnePart one(halfSungLead(), sine(220.0, 2.0, 0.2), request(2.0, 220.0f, 0.0, [](double t) { return t > 1.5; }));
    // Must be set before context() is called, which copies the parameters.
    one.params.singon = static_cast<std::uint8_t>(SingOn::Ooh);
    AiPreparation prep(one.context());
    const AiPrep* p = prep.prepare(0);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->shaping.vowels);
    EXPECT_TRUE(p->shaping.vowelShape);
    EXPECT_EQ(p->shaping.vowelCount, 4);
    std::vector<float> rows(768 * 9);
    p->contentSource(0, 9, rows.data());
    // Slab 2 holds rows numbered 8..11; eight frames on, the blend has moved by one whole row.
    const float first = rows[0], later = rows[8 * 768];
    EXPECT_GE(first, 8.0f);
    EXPECT_LE(first, 11.0f);
    // Adding 4 and taking the remainder lets a step from row 11 round to row 8 count as one as
    // well: 8 - 11 + 4 = 1.
    EXPECT_NEAR(std::fmod(later - first + 4.0f, 4.0f), 1.0f, 1e-4f);
    std::vector<float> quiet(768);
    p->contentSource(80, 1, quiet.data()); // 1.61 s: the performer rests
    EXPECT_EQ(quiet, prep.silence());

    const Switch noShape("QUILLMORA_STUDIO_AI_NO_VOWEL_SHAPE", "1");
    const Switch identity("QUILLMORA_STUDIO_AI_VOWEL_IDENTITY", "3");
    // A new preparation is needed, because the first one keeps what it made for the part. The
    // identity of 3 is held to 1.
    AiPreparation again(one.context());
    ASSERT_NE(again.prepare(0), nullptr);
    EXPECT_FALSE(again.get(0)->shaping.vowelShape);
    EXPECT_FLOAT_EQ(again.get(0)->vowelIdentity, 1.0f);
}

TEST(AiPartsTest, DehissAndAirCutListsReachTheCastSingersShaping) {
    OnePart one(halfSungLead(), sine(220.0, 2.0, 0.2), request(2.0, 220.0f));
    {
        // The first entry names another singer and must be passed over. The air cut of 99 is held
        // to its maximum.
        const Switch dehiss("QUILLMORA_STUDIO_DEHISS", "m_bass:3,w_alto:6.5");
        const Switch air("QUILLMORA_STUDIO_AIR_CUT", "w_alto:99");
        AiPreparation prep(one.context());
        ASSERT_NE(prep.prepare(0), nullptr);
        EXPECT_FLOAT_EQ(prep.get(0)->shaping.dehiss, 6.5f);
        EXPECT_FLOAT_EQ(prep.get(0)->shaping.airCut, kMaxAirCutDb);
        // While the preparation lives, the slot reads the gated copy it owns. Its end must put the
        // original request back, or the table would keep a pointer to freed memory.
        ASSERT_NE(one.requests[3], &one.req); // gated
    }
    EXPECT_EQ(one.requests[3], &one.req); // the gated copy went with its preparation
    // A dash stands for a list that names nobody, so the value is 0; the air cut has no switch set
    // here and is 0 too.
    const Switch dehiss("QUILLMORA_STUDIO_DEHISS", "-");
    AiPreparation prep(one.context());
    ASSERT_NE(prep.prepare(0), nullptr);
    EXPECT_EQ(prep.get(0)->shaping.dehiss, 0.0f);
    EXPECT_EQ(prep.get(0)->shaping.airCut, 0.0f);
}

TEST(AiPartsTest, ASingerTheAiSingerLacksGetsNoPreparation) {
    OnePart one(halfSungLead(), sine(220.0, 2.0, 0.2), request(2.0, 220.0f));
    one.parts[0].singer = -1;
    AiPreparation prep(one.context());
    // A refusal is not remembered, so the same preparation can succeed once the part has a singer.
    EXPECT_EQ(prep.prepare(0), nullptr);
    one.parts[0].singer = 0;
    EXPECT_NE(prep.prepare(0), nullptr); // asked again, and now made
}

// Shapes `raw` (48 kHz) as a women's part whose guide is `guide` at `rate`.
std::vector<float> shaped(const std::vector<float>& raw, const std::vector<float>& guide, double rate,
                          const std::function<void(AiShaping&)>& tweak = {}) {
    Part part;
    part.slot = 5;
    const std::vector<float> lead = guide;
    analyseSlot(part, guide, rate, nullptr, loudnessEnvelope(resample(lead, rate, kAnalysisRate)), false);
    AiShaping sh;
    sh.rate = rate;
    sh.guideSamples = static_cast<std::int64_t>(guide.size());
    sh.guideRms = guideRmsOf(guide, rate);
    if (tweak)
        tweak(sh);
    return shapeSungPart(raw, part, sh, nullptr, false);
}

TEST(AiPartsTest, ShapingBringsTheOutputToTheGuidesRateLengthAndLevel) {
    // The guide is loud for 0.5 s, 20 dB quieter for 0.5 s; the raw output is level throughout.
    const double guideRate = 44100.0;
    std::vector<float> guide = sine(220.0, 1.0, 0.3, guideRate);
    for (std::size_t i = guide.size() / 2; i < guide.size(); ++i)
        guide[i] *= 0.1f;
    // The raw output is 50 ms longer than the guide and at another sample rate, so an equal length
    // proves both resampling and cutting.
    const std::vector<float> raw = sine(220.0, 1.05, 0.05);
    const std::vector<float> out = shaped(raw, guide, guideRate);
    ASSERT_EQ(out.size(), guide.size());
    // The step lies at 4q. Measuring from q to 3q and from 5q to 7q stays clear of it and of the
    // ends, where gains are still moving.
    const std::size_t q = guide.size() / 8;
    // Gains move by the 0.75th power of the level difference: 20 dB in the guide become 15 dB.
    EXPECT_NEAR(rmsDb(out, q, 3 * q) - rmsDb(out, 5 * q, 7 * q), 15.0, 1.5);
    EXPECT_NEAR(rmsDb(out, q, 3 * q), rmsDb(guide, q, 3 * q), 4.0);
    // The tolerance is 50 cents, about 6.4 Hz at 220 Hz, so a semitone error would fail.
    EXPECT_NEAR(medianPitch(out, guideRate), 220.0, 220.0 * (std::pow(2.0, 50.0 / 1200.0) - 1.0));
}

TEST(AiPartsTest, ToneDehissAndAirCutChangeTheSpectrumWhereTheyShould) {
    const std::vector<float> guide = sine(220.0, 1.0, 0.3);
    std::vector<float> raw = sine(220.0, 1.0, 0.3);
    // A pure sine has next to nothing above 8 kHz for the filters to act on, so noise is added. It
    // is drawn once from a fixed seed and each variant gets the same input, which leaves shaping
    // as the one difference between them.
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    for (float& v : raw)
        v += noise(rng);
    const std::vector<float> plain = shaped(raw, guide, kRate);
    const std::vector<float> dehissed = shaped(raw, guide, kRate, [](AiShaping& s) { s.dehiss = 20.0f; });
    const std::vector<float> aired = shaped(raw, guide, kRate, [](AiShaping& s) { s.airCut = 12.0f; });
    const std::vector<float> belt =
        shaped(raw, guide, kRate, [](AiShaping& s) { s.tone = static_cast<std::uint8_t>(VoiceTone::Operatic); });
    const std::vector<float> tiny = shaped(raw, guide, kRate, [](AiShaping& s) { s.dehiss = 0.05f; s.airCut = 0.05f; });
    // Above 8 kHz the de-hiss takes about its 20 dB; the harmonics below stay.
    EXPECT_LT(bandDb(dehissed, kRate, 9000, 20000) - bandDb(plain, kRate, 9000, 20000), -12.0);
    EXPECT_NEAR(bandDb(dehissed, kRate, 150, 300), bandDb(plain, kRate, 150, 300), 1.5);
    // The air cut's shelf takes most of its 12 dB well above its corner and leaves the low band.
    EXPECT_LT(bandDb(aired, kRate, 12000, 20000) - bandDb(plain, kRate, 12000, 20000), -8.0);
    EXPECT_NEAR(bandDb(aired, kRate, 150, 300), bandDb(plain, kRate, 150, 300), 1.5);
    // Values of 0.05 dB or less do nothing.
    EXPECT_EQ(tiny, plain);
    // Another tone moves the spectrum's balance.
    const double tilt = bandDb(plain, kRate, 2000, 6000) - bandDb(plain, kRate, 150, 300);
    const double beltTilt = bandDb(belt, kRate, 2000, 6000) - bandDb(belt, kRate, 150, 300);
    EXPECT_GT(std::abs(beltTilt - tilt), 1.0);
}

TEST(AiPartsTest, BreathsMuteTheRestsAndAddTheInhalations) {
    std::vector<float> x = sine(220.0, 1.0, 0.3);
    PrerenderResult::Request r = request(1.0, 220.0f, 0.0, [](double t) { return t >= 0.5; });
    PrerenderResult::Request::Piece piece;
    // Pieces are placed in samples at the render's rate, not in curve frames: 0.7 s is sample
    // 33600, and 4800 samples last 0.1 s.
    piece.start = static_cast<std::int64_t>(0.7 * kRate);
    piece.samples.assign(4800, 0.05f);
    r.pieces.push_back(piece);
    AiShaping sh;
    sh.rate = kRate;
    sh.request = &r;
    const auto [muted, inhaled] = aiBreaths(x, sh, 0);
    // Half a second rests. The allowance of 0.011 s is about one 10 ms curve frame, so the edge of
    // a rest may fall one frame either way.
    EXPECT_NEAR(muted, 0.5, 0.011);
    EXPECT_NEAR(inhaled, 0.1, 1e-9);
    // The sung part must survive: a sine of 0.3 has an RMS level of about -13.5 dB.
    EXPECT_GT(rmsDb(x, 0, 20000), -15.0);
    // This accepts anything from -150 dB down, including the -200 dB that rmsDb gives for pure
    // zeros.
    EXPECT_NEAR(rmsDb(x, static_cast<std::size_t>(0.55 * kRate), static_cast<std::size_t>(0.65 * kRate)), -400.0, 250.0);
    EXPECT_NEAR(x[static_cast<std::size_t>(0.72 * kRate)], 0.05f, 1e-6f); // the inhalation over silence

    // Quiet throughout: nothing is left but the inhalation.
    std::vector<float> y = sine(220.0, 1.0, 0.3);
    PrerenderResult::Request silent = request(1.0, 0.0f, 0.0, [](double) { return true; });
    silent.pieces.push_back(piece);
    // The shaping keeps a bare pointer, so the new request has to live until aiBreaths has
    // returned.
    sh.request = &silent;
    aiBreaths(y, sh, 0);
    for (std::size_t i = 0; i < y.size(); ++i) {
        if (i < static_cast<std::size_t>(piece.start) || i >= static_cast<std::size_t>(piece.start) + 4800) {
            ASSERT_EQ(y[i], 0.0f) << i;
        }
    }
}

TEST(AiPartsTest, ReadingThroughAMapOfRateOneGivesTheSourceBack) {
    const std::vector<float> src = sine(300.0, 0.5, 0.5);
    std::vector<double> map(51);
    for (std::size_t i = 0; i < map.size(); ++i)
        map[i] = 0.01 * static_cast<double>(i);
    // The map holds one source time in seconds per 10 ms of output. Starting at 2000 checks that
    // the range is counted from the start of the map and not from the start of the call.
    const std::vector<float> out = readAtRange(src.data(), 0, static_cast<std::int64_t>(src.size()), map, 2000, 20000);
    // A cycle of 300 Hz is 160 samples long, and 97 shares no factor with it, so the checks fall
    // on changing points of the wave.
    for (std::size_t i = 0; i < out.size(); i += 97)
        ASSERT_NEAR(out[i], src[2000 + i], 0.01) << i;
    EXPECT_EQ(readAtRange(nullptr, 0, 0, map, 0, 100), std::vector<float>(100, 0.0f));
    // A map twice as fast raises the pitch an octave.
    for (std::size_t i = 0; i < map.size(); ++i)
        map[i] = 0.005 * static_cast<double>(i);
    // Each 10 ms of output now covers 5 ms of source, half speed, so 300 Hz sounds at 150 Hz. The
    // 24000 samples asked for use up the first quarter second of the source.
    const std::vector<float> slow = readAtRange(src.data(), 0, static_cast<std::int64_t>(src.size()), map, 0, 24000);
    EXPECT_NEAR(medianPitch(slow, kRate), 150.0, 3.0);
}

// ---- whole renders ---------------------------------------------------------------------------------------

std::shared_ptr<const SingerSourceBank> bank() {
    static const auto b = std::shared_ptr<const SingerSourceBank>(SingerSourceBank::createDevelopmentBank(8, 0x77));
    return b;
}

// The performance is handed back through the reference because a render takes it over for good.
// Each render needs a job and a performance of its own, and equal inputs let two renders be
// compared slot by slot.
StudioJob bigChoirJob(std::unique_ptr<CapturedPerformance>& performance) {
    PerformanceBuildOptions options;
    options.chordText = "C F G C";
    options.secondsPerChord = 0.5;
    performance = buildPerformanceFromLyrics("we will rise again", kRate, options);
    StudioJob job;
    job.params.source = 1; // CAPTURED
    job.params.mode = 1;   // ARRANGE
    job.params.people = 48;
    job.lead = renderDemoVocal(DemoVocalSpec{}, kRate).audio;
    job.lead.resize(static_cast<std::size_t>(1.6 * kRate));
    job.leadRate = kRate;
    job.threads = 4;
    job.aiSungParts = 10;
    return job;
}

// (made slot, source slot) of every made part the plan printed.
std::vector<std::pair<int, int>> madeSlots(const std::string& out) {
    std::vector<std::pair<int, int>> found;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        int slot = 0, source = 0;
        const std::size_t from = line.find(") from slot ");
        if (line.rfind("    slot ", 0) == 0 && from != std::string::npos &&
            std::sscanf(line.c_str(), "    slot %d", &slot) == 1 &&
            std::sscanf(line.c_str() + from, ") from slot %d", &source) == 1)
            found.emplace_back(slot, source);
    }
    return found;
}

// GoogleTest allows one stdout capture at a time, so calls must not be nested.
std::string captured(const std::function<void()>& run) {
    testing::internal::CaptureStdout();
    run();
    return testing::internal::GetCapturedStdout();
}

TEST(AiPartsTest, ABigChoirIsSungByFewerAiLinesAndItsMadePartsKeepTheirPitchAndLevel) {
    const Switch profile("QUILLMORA_STUDIO_PROFILE", "1");
    const Switch sung("QUILLMORA_STUDIO_AI_SUNG", "10");
    std::unique_ptr<CapturedPerformance> performance;
    StudioJob job = bigChoirJob(performance);
    job.aiSungParts = 0; // the switch alone asks for the plan
    StudioResult r;
    const std::string out = captured([&] { r = renderStudio(voices(), job, std::move(performance), bank(), nullptr); });
    ASSERT_EQ(r.message, "");
    ASSERT_NE(r.cache, nullptr);
    EXPECT_EQ(r.voices.size(), 48u);
    const std::size_t at = out.find("  a big choir faster: ");
    ASSERT_NE(at, std::string::npos) << out.substr(0, 2000);
    int lines = 0, sungParts = 0, made = 0;
    int by[4] = {};
    // All seven numbers must be read, which ties the test to the exact wording of the line. Sung
    // and made parts then have to add up to the 48 people, so no part is lost or counted twice.
    ASSERT_EQ(std::sscanf(out.c_str() + at,
                          "  a big choir faster: %d lines, %d parts sung by their AI singers (by section %d, %d, %d, "
                          "%d), %d made from them\n",
                          &lines, &sungParts, &by[0], &by[1], &by[2], &by[3], &made),
              7);
    EXPECT_GT(lines, 0);
    EXPECT_GT(made, 0);
    EXPECT_EQ(sungParts + made, 48);
    EXPECT_NE(out.find("  made parts off their own notes (> 50 cents): "), std::string::npos);
    EXPECT_NE(out.find("  notes sounding at once (average): "), std::string::npos);

    // A made part reads a sung member of its own line, so both sound on the same notes.
    int checked = 0;
    for (const auto& [slot, source] : madeSlots(out)) {
        const std::vector<float>& a = r.cache->track(slot);
        const std::vector<float>& b = r.cache->track(source);
        ASSERT_FALSE(a.empty()) << slot;
        const double pa = medianPitch(a, kRate), pb = medianPitch(b, kRate);
        ASSERT_GT(pa, 0.0) << slot;
        // 50 cents is half a semitone, so a part made from a neighbouring line would fail. The
        // count after the loop makes sure the list and the summary agree on the number of made
        // parts.
        EXPECT_LT(std::abs(1200.0 * std::log2(pa / pb)), 50.0) << slot << " from " << source;
        ++checked;
    }
    EXPECT_EQ(checked, made);
}

// A rendered voice against its guide: the same pitch frame by frame where both are voiced (where the lead does
// not sing the words the part rests, so whole-part medians would compare different notes), and over the 50 ms
// windows where the voice sounds, a level near the guide's.
void expectFollowsItsGuide(const std::vector<float>& made, const std::vector<float>& own, int slot) {
    std::vector<float> hzMade, hzGuide, clarity;
    trackPitch(made, kRate, hzMade, clarity);
    trackPitch(own, kRate, hzGuide, clarity);
    std::vector<double> off;
    for (std::size_t k = 0; k < std::min(hzMade.size(), hzGuide.size()); ++k)
        if (hzMade[k] > 0.0f && hzGuide[k] > 0.0f)
            off.push_back(std::abs(1200.0 * std::log2(hzMade[k] / hzGuide[k])));
    ASSERT_GE(off.size(), 20u) << "slot " << slot;
    std::nth_element(off.begin(), off.begin() + static_cast<std::ptrdiff_t>(off.size() / 2), off.end());
    EXPECT_LT(off[off.size() / 2], 50.0) << "slot " << slot;
    const std::size_t w = static_cast<std::size_t>(0.05 * kRate);
    std::vector<double> lg, lm;
    for (std::size_t a = 0; a + w <= own.size(); a += w) {
        const double g = rmsDb(own, a, a + w), m = rmsDb(made, a, a + w);
        // Windows below -60 dB in either signal are left out, because a rest in one of them would
        // swamp the level difference.
        if (g > -60.0 && m > -60.0) {
            lg.push_back(g);
            lm.push_back(m);
        }
    }
    ASSERT_GE(lg.size(), 6u) << "slot " << slot;
    double mg = 0, mm = 0;
    for (std::size_t k = 0; k < lg.size(); ++k) {
        mg += lg[k] / static_cast<double>(lg.size());
        mm += lm[k] / static_cast<double>(lg.size());
    }
    std::vector<double> diff;
    for (std::size_t k = 0; k < lg.size(); ++k)
        diff.push_back(std::abs(lm[k] - lg[k]));
    std::nth_element(diff.begin(), diff.begin() + static_cast<std::ptrdiff_t>(diff.size() / 2), diff.end());
    // The two level checks differ: the median of the differences shows whether the voice follows
    // the guide from window to window, the means show a constant offset.
    EXPECT_LT(diff[diff.size() / 2], 3.0) << "slot " << slot;
    EXPECT_NEAR(mm, mg, 3.0) << "slot " << slot;
}

TEST(AiPartsTest, MadePartsSoundAtTheirOwnGuidesPitchAndFollowItsLevel) {
    // The guides of the same job, as the render makes them.
    std::unique_ptr<CapturedPerformance> p1, p2;
    StudioJob plain = bigChoirJob(p1);
    // The guides only borrow their performance, so p1 is still whole here, while the real render
    // below takes p2 for itself.
    const GuideRender guides = renderGuides(guideJob(plain), 4, plain, bank(), p1.get(), nullptr, 0.35f);
    ASSERT_NE(guides.result.cache, nullptr);
    const Switch profile("QUILLMORA_STUDIO_PROFILE", "1");
    StudioJob faster = bigChoirJob(p2);
    StudioResult r;
    const std::string out = captured([&] { r = renderStudio(voices(), faster, std::move(p2), bank(), nullptr); });
    ASSERT_EQ(r.message, "");
    int checked = 0;
    for (const auto& [slot, source] : madeSlots(out)) {
        const std::vector<float>& own = guides.result.cache->track(slot);
        const std::vector<float>& made = r.cache->track(slot);
        ASSERT_EQ(made.size(), own.size()) << slot;
        expectFollowsItsGuide(made, own, slot);
        ++checked;
    }
    // Without this an empty list, for instance from a changed line format, would pass unnoticed.
    EXPECT_GT(checked, 0);
}

// The finished voices are taken from the result itself, so no profile output is needed. A target
// of 0 asks for no plan, and each of the few parts must then follow its own guide.
TEST(AiPartsTest, WithoutThePlanEveryPartIsSungByItsAiSingerAtItsGuidesPitch) {
    std::unique_ptr<CapturedPerformance> p1, p2;
    StudioJob job = bigChoirJob(p1);
    job.params.people = 8;
    job.aiSungParts = 0;
    const GuideRender guides = renderGuides(guideJob(job), 4, job, bank(), p1.get(), nullptr, 0.35f);
    ASSERT_NE(guides.result.cache, nullptr);
    StudioJob again = bigChoirJob(p2);
    again.params.people = 8;
    again.aiSungParts = 0;
    const StudioResult r = renderStudio(voices(), again, std::move(p2), bank(), nullptr);
    ASSERT_EQ(r.message, "");
    ASSERT_FALSE(r.voices.empty());
    for (const auto& v : r.voices)
        expectFollowsItsGuide(r.cache->track(v.slot), guides.result.cache->track(v.slot), v.slot);
}

TEST(AiPartsTest, NoPlanWhenTheTargetIsZeroOrCoversEveryPart) {
    // The plan is announced only when profiling, so without this switch the missing line would
    // prove nothing.
    const Switch profile("QUILLMORA_STUDIO_PROFILE", "1");
    // With 12 people a target of 12 is the edge case: as many sung parts as there are parts leaves
    // none to be made.
    for (int target : {0, 12, 20}) {
        std::unique_ptr<CapturedPerformance> p;
        StudioJob job = bigChoirJob(p);
        job.params.people = 12;
        job.aiSungParts = target;
        StudioResult r;
        const std::string out = captured([&] { r = renderStudio(voices(), job, std::move(p), bank(), nullptr); });
        EXPECT_EQ(r.message, "") << target;
        EXPECT_EQ(out.find("a big choir faster"), std::string::npos) << target;
    }
}

TEST(AiPartsTest, PlanOnlyEndsAfterThePlanWhenProfiling) {
    std::unique_ptr<CapturedPerformance> p1, p2;
    StudioJob job = bigChoirJob(p1);
    // Stays set to the end of the test, while profiling is on just inside the inner block.
    const Switch planOnly("QUILLMORA_STUDIO_PLAN_ONLY", "1");
    {
        const Switch profile("QUILLMORA_STUDIO_PROFILE", "1");
        StudioResult r;
        const std::string out = captured([&] { r = renderStudio(voices(), job, std::move(p1), bank(), nullptr); });
        EXPECT_EQ(r.message, "plan only");
        // The run stops before any voice is rendered, so there is no cache, but the lead's content
        // has already been encoded and timed.
        EXPECT_EQ(r.cache, nullptr);
        EXPECT_GT(r.secondsContent, 0.0);
        EXPECT_NE(out.find("  a big choir faster: "), std::string::npos);
    }
    // Without profiling the switch does nothing.
    StudioJob quiet = bigChoirJob(p2);
    quiet.params.people = 12;
    // The target of 4 is below the 12 parts, so a plan is still due and the empty message shows
    // that the render went on past it.
    quiet.aiSungParts = 4;
    EXPECT_EQ(renderStudio(voices(), quiet, std::move(p2), bank(), nullptr).message, "");
}

} // namespace
} // namespace quillmora::studio

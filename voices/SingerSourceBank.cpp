/*
 * Builds the synthetic singers of the development bank and answers lookups and a text summary for
 * a bank. A singer is drawn from a random stream seeded by bank seed, section and number alone, so
 * the same seed repeats the same voices and a larger count only adds singers to the sections.
 * Draws come from one generator in statement order: adding, removing or moving one changes what is
 * drawn after it for that singer. Finished recipes go through addIdentity, which keeps the
 * identity list and the per-section position lists in step for the lookups.
 */
#include "voices/SingerSourceBank.h"

#include "analysis/Random.h"

#include <algorithm>

namespace quillmora {

namespace {

constexpr const char* kSectionLetters[kBankSections] = {"S", "A", "T", "B"};
constexpr const char* kSectionPrefixes[kBankSections] = {"Soprano", "Alto", "Tenor", "Bass"};

// Section tables of the development singers, S A T B.
constexpr float kTypeScale[kBankSections] = {1.18f, 1.12f, 1.0f, 0.92f};
// F4 and F5 start from these values in Hz, whereas F1 to F3 come from the reference tracts times
// kTypeScale, so changing that scale leaves the upper two formants where they are.
constexpr float kF4Base[kBankSections] = {3950.0f, 3700.0f, 3050.0f, 2800.0f};
constexpr float kF5Base[kBankSections] = {4950.0f, 4700.0f, 3500.0f, 3250.0f};
constexpr float kBandwidthBase[kBankSections] = {1.15f, 1.1f, 1.0f, 0.95f};
constexpr float kBandwidthShape[5] = {70.0f, 90.0f, 130.0f, 170.0f, 220.0f};

// Consonant and breath noises of the development singers, by noise class 1..10.
constexpr NoiseRecipe kDevelopmentNoises[kNoiseClassCount] = {
    {},
    {7000.0f, 1.0f, 3500.0f, 12.0f, 45.0f, 0.0f, 0.5f, 1, 0, 0.25f},  // S/Z
    {3200.0f, 1.0f, 1500.0f, 15.0f, 50.0f, 0.0f, 0.55f, 1, 0, 0.25f}, // SH/ZH
    {5000.0f, 0.4f, 1200.0f, 12.0f, 40.0f, 0.0f, 0.22f, 1, 0, 0.25f}, // F/V
    {6000.0f, 0.4f, 1500.0f, 10.0f, 35.0f, 0.0f, 0.16f, 1, 0, 0.25f}, // TH/DH
    {1500.0f, 0.5f, 300.0f, 15.0f, 40.0f, 0.0f, 0.35f, 1, 1, 0.25f},  // HH
    {5500.0f, 0.9f, 2500.0f, 1.0f, 30.0f, 12.0f, 0.7f, 0, 0, 0.25f},  // T/D
    {2300.0f, 1.4f, 900.0f, 1.0f, 35.0f, 16.0f, 0.65f, 0, 0, 0.25f},  // K/G
    {900.0f, 0.6f, 150.0f, 1.0f, 22.0f, 8.0f, 0.55f, 0, 0, 0.25f},    // P/B
    {3600.0f, 1.0f, 1800.0f, 1.0f, 70.0f, 18.0f, 0.65f, 0, 0, 0.25f}, // CH/JH
    {1500.0f, 0.7f, 350.0f, 90.0f, 180.0f, 0.0f, 0.1f, 1, 0, 0.02f},  // breath
};

constexpr const char* kDevelopmentLicense =
    "Tarnwell internal development voice (procedurally generated; uses no external audio)";

// Holds the tails of a normal draw, which has no bounds of its own: for 1 + 0.04 N within
// 0.91..1.09, a draw of 3 gives 1.12 and comes back as 1.09.
float clampDraw(float v, float lo, float hi) noexcept { return v < lo ? lo : std::min(v, hi); }

// Letters serve the first 26 singers and numbers the rest: soprano 0 is Soprano_A, 25 is Soprano_Z
// and 26 is Soprano_26.
std::string developmentName(int section, int k) {
    std::string name = std::string(kSectionPrefixes[section]) + "_";
    if (k < 26)
        name.push_back(static_cast<char>('A' + k));
    else
        name += std::to_string(k);
    return name;
}

SourceIdentity developmentSinger(int s, int k, std::uint64_t sectionSeed) {
    const std::uint64_t singerSeed = splitmix(combine(sectionSeed, static_cast<std::int32_t>(k + 977)));
    // An xorshift state of 0 would stay 0 for good; setting the low bit rules that seed out.
    Xorshift64Star rng(singerSeed | 1u);
    auto N = [&rng] { return rng.normal(); };

    SourceIdentity id;
    id.section = s;
    id.sampled = false;
    id.name = developmentName(s, k);
    id.license = kDevelopmentLicense;

    const float tract = kTypeScale[s] * clampDraw(1.0f + 0.04f * N(), 0.91f, 1.09f);
    id.openQuotient = clampDraw(0.6f + 0.06f * N(), 0.45f, 0.75f);
    id.tilt = clampDraw(0.4f * N(), -1.0f, 1.0f);
    id.aspiration = clampDraw(0.07f + 0.035f * N(), 0.01f, 0.18f);
    id.jitter = clampDraw(0.006f + 0.002f * N(), 0.002f, 0.012f);
    id.shimmer = clampDraw(0.04f + 0.015f * N(), 0.01f, 0.08f);
    id.f4Hz = kF4Base[s] * clampDraw(1.0f + 0.05f * N(), 0.9f, 1.1f);
    // Keeps F5 at least 350 Hz above F4 when the two draws pull together: a tenor with F4 at 3355
    // Hz and F5 drawn at 3150 Hz ends with F5 at 3705 Hz.
    id.f5Hz = std::max(kF5Base[s] * clampDraw(1.0f + 0.05f * N(), 0.9f, 1.1f), id.f4Hz + 350.0f);
    id.bandwidthScale = clampDraw(1.0f + 0.12f * N(), 0.75f, 1.35f);
    id.levelDb = clampDraw(N(), -2.5f, 2.5f);

    for (int v = 0; v < kTractCount; ++v) {
        const ReferenceTract& r = referenceTract(v);
        VowelRecipe& rec = id.vowels[static_cast<std::size_t>(v)];
        const float f1 = r.f1 * tract * clampDraw(1.0f + 0.03f * N(), 0.92f, 1.08f);
        float f2 = r.f2 * tract * clampDraw(1.0f + 0.035f * N(), 0.9f, 1.1f);
        float f3 = r.f3 * tract * clampDraw(1.0f + 0.03f * N(), 0.92f, 1.08f);
        const float f4 = id.f4Hz * clampDraw(1.0f + 0.015f * N(), 0.96f, 1.04f);
        const float f5 = id.f5Hz * clampDraw(1.0f + 0.015f * N(), 0.96f, 1.04f);
        // The limits run from the top down, because F2 is held under the F3 just limited. F3 is
        // measured against the singer's own F4, while this vowel's F4 may lie up to 4 % lower; the
        // 250 Hz margin covers that, since 4 % of the highest possible F4, 4345 Hz, is 174 Hz.
        f3 = std::min(f3, id.f4Hz - 250.0f);
        f2 = std::min(f2, f3 - 200.0f);
        rec.formantHz = {f1, f2, f3, f4, f5};
        const float bw = kBandwidthBase[s] * id.bandwidthScale * r.bandwidthScale;
        for (std::size_t i = 0; i < 5; ++i)
            rec.bandwidthHz[i] = bw * kBandwidthShape[i];
        rec.gainDb = r.gainDb;
    }

    // At a zero draw the S/Z centre of 7000 Hz becomes 7420 Hz for soprano and alto and 6790 Hz
    // for tenor and bass.
    const float centreBias = s < 2 ? 1.06f : 0.97f;
    for (int c = 1; c < kNoiseClassCount; ++c) {
        const NoiseRecipe& base = kDevelopmentNoises[c];
        NoiseRecipe& n = id.noises[static_cast<std::size_t>(c)];
        // The whole copy carries over q, whiteMix and the two flags, which are not varied; the
        // lines below overwrite the rest.
        n = base;
        n.centreHz = base.centreHz * clampDraw(centreBias + 0.1f * N(), 0.75f, 1.3f);
        n.lowCutHz = base.lowCutHz * clampDraw(1.0f + 0.1f * N(), 0.75f, 1.3f);
        n.level = base.level * clampDraw(1.0f + 0.18f * N(), 0.6f, 1.5f);
        n.releaseMs = base.releaseMs * clampDraw(1.0f + 0.18f * N(), 0.6f, 1.5f);
        n.attackMs = base.attackMs * clampDraw(1.0f + 0.2f * N(), 0.6f, 1.6f);
        n.holdMs = base.holdMs > 0.0f ? base.holdMs * clampDraw(1.0f + 0.2f * N(), 0.6f, 1.5f) : 0.0f;
    }
    return id;
}

} // namespace

// Growing the list may move the identities in memory, so a pointer obtained from identity() before
// this call may no longer be valid after it.
int SingerSourceBank::addIdentity(SourceIdentity&& identity) {
    const auto at = static_cast<std::int32_t>(identities.size());
    const int s = std::clamp(identity.section, 0, kBankSections - 1);
    bySection[static_cast<std::size_t>(s)].push_back(at);
    identities.push_back(std::move(identity));
    return at;
}

const SourceIdentity* SingerSourceBank::identity(int section, int index) const noexcept {
    const auto& list = bySection[static_cast<std::size_t>(std::clamp(section, 0, kBankSections - 1))];
    // The wrap is a plain remainder: index 5 in a section of three singers gives its entry 2.
    const std::size_t i = static_cast<std::size_t>(std::max(index, 0));
    if (!list.empty())
        return &identities[static_cast<std::size_t>(list[i % list.size()])];
    if (!identities.empty())
        return &identities[i % identities.size()];
    static const SourceIdentity neutral;
    return &neutral;
}

std::string SingerSourceBank::summary() const {
    std::string s = name;
    if (developmentOnly)
        s += " [DEVELOPMENT ONLY]";
    s += ": ";
    for (int k = 0; k < kBankSections; ++k)
        s += std::string(kSectionLetters[k]) + "=" + std::to_string(bySection[static_cast<std::size_t>(k)].size()) +
             " ";
    std::size_t sampledCount = 0;
    std::size_t unitCount = 0;
    for (const SourceIdentity& id : identities) {
        sampledCount += id.sampled ? 1 : 0;
        unitCount += id.units.units.size();
    }
    s += "| sampled singers " + std::to_string(sampledCount) + ", recorded units " + std::to_string(unitCount);
    for (int k = 0; k < kBankSections; ++k)
        if (!ensembles[static_cast<std::size_t>(k)].units.empty())
            s += std::string(" | ensemble layer ") + kSectionLetters[k];
    return s;
}

std::unique_ptr<SingerSourceBank> SingerSourceBank::createDevelopmentBank(int count, std::uint64_t seed) {
    auto bank = std::make_unique<SingerSourceBank>();
    bank->name = "QUILLMORA Development Bank";
    bank->description =
        "Internal synthetic development singers (glottal source + formant recipes). For engine testing only; "
        "not a recording of real singers and not representative of final commercial realism.";
    bank->developmentOnly = true;
    if (count <= 0)
        return bank;
    // Reserving room for all sections keeps the list from reallocating while it is filled.
    bank->identities.reserve(static_cast<std::size_t>(count) * kBankSections);
    // Sections are appended one after another, so singer k of section s sits at position s x count
    // + k: with 4 per section, tenor 1 is at 9.
    for (int s = 0; s < kBankSections; ++s) {
        const std::uint64_t sectionSeed = splitmix(combine(seed, static_cast<std::int32_t>(s + 31)));
        for (int k = 0; k < count; ++k)
            bank->addIdentity(developmentSinger(s, k, sectionSeed));
    }
    return bank;
}

} // namespace quillmora

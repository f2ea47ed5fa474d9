// Singers loaded from disk sing through the unit renderer at the pitch they are asked for.

#include "voices/BankDiscovery.h"

#include "analysis/PitchTracker.h"
#include "tests/support/BankTestUtil.h"
#include "voices/UnitRenderer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace quillmora {
namespace {

using test::joined;
using test::TempFolder;

constexpr double kRate = 48000.0;

// All three vowel slots hold AA and the first carries the whole weight, so the pitch is the only
// thing that differs between calls.
VoiceFrame sungAa(float f0) {
    VoiceFrame f;
    f.f0 = f0;
    f.amplitude = 0.5f;
    f.effort = 0.5f;
    f.vowels[0] = f.vowels[1] = f.vowels[2] = 0; // AA
    f.vowelWeights[0] = 1.0f;
    f.vowelWeights[1] = f.vowelWeights[2] = 0.0f;
    return f;
}

struct Sung {
    std::vector<float> audio;
    bool sampled = false; // the block ended on a recorded unit, not the parametric voice
};

// Holds one steady frame for the whole time. The identity is passed to the renderer by address, so
// its bank must stay alive during the call.
Sung sing(const SourceIdentity& identity, float f0, double seconds = 1.0) {
    UnitRenderer r;
    r.prepare(kRate);
    r.reset(11);
    r.setIdentity(&identity);
    const VoiceFrame frame = sungAa(f0);
    Sung out;
    out.audio.resize(static_cast<std::size_t>(seconds * kRate));
    // The step and the cap of 64 must stay the same number, or blocks would leave gaps or overlap.
    // The last block is cut to what is left.
    for (std::size_t i = 0; i < out.audio.size(); i += UnitRenderer::kMaxBlock)
        r.render(out.audio.data() + i, static_cast<int>(std::min<std::size_t>(64, out.audio.size() - i)), frame);
    // Read after the last block, so it tells how the note ended and not how it began.
    out.sampled = r.currentUnit != nullptr && !r.farFromUnit;
    return out;
}

// Median pitch of the voiced frames after the first 100 ms.
double medianPitch(const std::vector<float>& audio) {
    std::vector<float> hz, clarity;
    trackPitch(audio, kRate, hz, clarity);
    std::vector<float> voiced;
    for (std::size_t i = 10; i < hz.size(); ++i)
        if (hz[i] > 0.0f)
            voiced.push_back(hz[i]);
    // Mostly unvoiced audio gives 0 instead of a median over a few stray frames. In expectSungAt
    // that becomes a logarithm of minus infinity, which fails the cents limit.
    if (voiced.size() < hz.size() / 2)
        return 0.0;
    // Only the middle element has to be in its sorted place, so a full sort is not needed. An even
    // count takes the upper of the two middle values.
    std::nth_element(voiced.begin(), voiced.begin() + static_cast<std::ptrdiff_t>(voiced.size() / 2), voiced.end());
    return voiced[voiced.size() / 2];
}

double rmsOf(const std::vector<float>& x) {
    double sum = 0.0;
    for (const float v : x)
        sum += double(v) * v;
    // The floor of 1 on the divisor makes empty audio give 0.
    return std::sqrt(sum / std::max<std::size_t>(x.size(), 1));
}

void expectSungAt(const SourceIdentity& identity, float f0) {
    const Sung s = sing(identity, f0);
    EXPECT_TRUE(s.sampled) << f0;
    EXPECT_TRUE(std::all_of(s.audio.begin(), s.audio.end(), [](float v) { return std::isfinite(v); }));
    EXPECT_GT(rmsOf(s.audio), 0.01) << f0;
    // 1200 cents make an octave, so 15 cents at 220 Hz is a deviation of about 1.9 Hz.
    const double cents = 1200.0 * std::log2(medianPitch(s.audio) / f0);
    EXPECT_LT(std::fabs(cents), 15.0) << f0 << " Hz sung " << cents << " cents off";
}

TEST(BankDiscoveryRender, BankFolderSingerSingsAtThePitchAsked) {
    TempFolder dir;
    ASSERT_TRUE(writeWavMono(joined(dir.str(), "aa220.wav"), test::sungVowel(Phoneme::AA, 220.0, 0.8, kRate), kRate));
    ASSERT_TRUE(writeWavMono(joined(dir.str(), "aa330.wav"), test::sungVowel(Phoneme::AA, 330.0, 0.8, kRate), kRate));
    test::writeBytes(joined(dir.str(), "bank.json"), R"({"format": "quillmora-bank-1", "name": "Sung", "singers": [
        {"section": "soprano", "id": "Sung", "units": [
            {"file": "aa220.wav", "pitchHz": 220, "phoneme": "AA"},
            {"file": "aa330.wav", "pitchHz": 330, "phoneme": "AA"}]}]})");
    std::string error;
    const auto bank = loadAnyBankFolder(dir.str(), error, {});
    ASSERT_TRUE(bank) << error;
    const SourceIdentity& singer = *bank->identity(0, 0);
    ASSERT_TRUE(singer.sampled);
    // Asks for pitches below, between and above the two recordings, from two semitones under 220
    // Hz to one over 330 Hz.
    for (const float f0 : {196.0f, 233.1f, 277.2f, 349.2f})
        expectSungAt(singer, f0);
}

TEST(BankDiscoveryRender, ImportedSingerSingsAtThePitchAsked) {
    TempFolder dir;
    const std::string singer = test::writeImportedSinger(dir.str(), "Solo", 180.0);
    std::string error;
    const auto bank = loadAnyBankFolder(singer, error, {});
    ASSERT_TRUE(bank) << error;
    // A voice at 180 Hz is placed among the tenors, section 2, ahead of the development singers.
    // The name check makes sure that the imported one is tested.
    const SourceIdentity& solo = *bank->identity(2, 0);
    ASSERT_EQ(solo.name, "Solo");
    // Reaches about three semitones to either side of the single recorded pitch.
    for (const float f0 : {150.0f, 180.0f, 214.0f})
        expectSungAt(solo, f0);
}

} // namespace
} // namespace quillmora

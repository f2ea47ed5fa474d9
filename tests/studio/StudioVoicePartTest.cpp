// The STUDIO voice of one part: the profile envelope warped by the tract factor, the guide re-shaped and
// brought back to its own loudness and pitch, the high-note guard kept off men's parts, and ready-made part
// files taken from QUILLMORA_STUDIO_AI_PARTS.

#include "studio/StudioVoicePart.h"
#include "studio/VoiceShaping.h"

#include "analysis/PitchTracker.h"
#include "studio/MelSpectrum.h"
#include "studio/Resample.h"
#include "tests/support/StudioProfilesFile.h"
#include "wav/Wav.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

namespace quillmora::studio {
namespace {

constexpr double kRate = 48000.0;

const TimbreProfiles& profiles() {
    static const std::unique_ptr<TimbreProfiles> p = [] {
        auto t = std::make_unique<TimbreProfiles>();
        const std::string path =
            (std::filesystem::temp_directory_path() / (std::to_string(getpid()) + "_voice_part.qvw")).string();
        EXPECT_TRUE(test::writeStudioProfiles(path, {{"w", "woman", 70.0f, ""}, {"m", "man", 50.0f, ""}}));
        std::string err;
        EXPECT_TRUE(t->load(path, err)) << err;
        std::filesystem::remove(path);
        return t;
    }();
    return *p;
}

// A sung tone with a few harmonics and a slow swell.
std::vector<float> tone(double hz, double seconds) {
    std::vector<float> x(static_cast<std::size_t>(seconds * kRate));
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        double v = 0.0;
        for (int k = 1; k <= 6; ++k)
            v += std::sin(2.0 * std::numbers::pi * hz * k * t) / k;
        x[i] = static_cast<float>(0.2 * (0.6 + 0.4 * std::sin(2.0 * std::numbers::pi * 0.7 * t)) * v);
    }
    return x;
}

double rms(const std::vector<float>& x) {
    double s = 0.0;
    for (const float v : x)
        s += static_cast<double>(v) * v;
    return std::sqrt(s / static_cast<double>(std::max<std::size_t>(x.size(), 1)));
}

double medianPitch(const std::vector<float>& x) {
    std::vector<float> hz, clarity;
    trackPitch(x, kRate, hz, clarity);
    std::vector<float> v;
    for (const float f : hz)
        if (f > 0.0f)
            v.push_back(f);
    if (v.empty())
        return 0.0;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// An analysed part of the guide, as the slot analysis leaves it.
Part analysed(const std::vector<float>& guide, double hz, std::uint8_t kind, int singer) {
    Part p;
    p.slot = 3;
    p.kind = kind;
    p.singer = singer;
    const std::vector<float> a = resample(guide, kRate, 44100.0);
    p.mel = melSpectrum(a, p.frames);
    p.f0.assign(static_cast<std::size_t>(p.frames), static_cast<float>(hz));
    p.levels.assign(static_cast<std::size_t>(p.frames), -20.0f);
    return p;
}

// With `own`, the guide is handed over to be sung over.
std::vector<float> sing(const Part& p, const std::vector<float>& guide, bool profile = false,
                        std::vector<float>* own = nullptr) {
    static const std::vector<std::int32_t> classes(100, 0);
    StudioVoiceInput in;
    in.part = &p;
    in.guide = &guide;
    in.ownGuide = own;
    in.guideRate = kRate;
    in.classes = &classes;
    in.profiles = &profiles();
    in.seed = 42;
    in.profile = profile;
    auto timer = std::chrono::steady_clock::now();
    return renderStudioVoicePart(in, timer);
}

struct Switch {
    const char* name;
    Switch(const char* n, const char* value) : name(n) { setenv(n, value, 1); }
    ~Switch() { unsetenv(name); }
};

TEST(StudioVoicePartTest, TractOneKeepsTheEnvelopeAndOtherFactorsReadItLower) {
    std::vector<float> e(128);
    for (int i = 0; i < 128; ++i)
        e[static_cast<std::size_t>(i)] = static_cast<float>(i);
    const std::vector<float> same = warpEnvelope(e, 1.0f);
    for (int i = 0; i < 128; ++i)
        EXPECT_NEAR(same[static_cast<std::size_t>(i)], e[static_cast<std::size_t>(i)], 1e-4f) << i;

    // A tract of 1.2 reads each band at 1/1.2 of its centre: between the bands whose centres surround it.
    const MelBank& bank = melBank();
    const std::vector<float> warped = warpEnvelope(e, 1.2f);
    for (int i = 1; i < 128; ++i) {
        const double h = bank.centre(i) / 1.2;
        int k = 0;
        while (k + 1 < 128 && bank.centre(k + 1) <= h)
            ++k;
        const float v = warped[static_cast<std::size_t>(i)];
        EXPECT_GE(v, static_cast<float>(k) - 1e-4f) << i;
        EXPECT_LE(v, static_cast<float>(k + 1) + 1e-4f) << i;
        EXPECT_LT(v, static_cast<float>(i)) << i;
    }
    EXPECT_EQ(warped[0], 0.0f); // below the first centre: the first band's value
    // A tract below 1 reads above the last centre for the top bands: the last band's value.
    EXPECT_EQ(warpEnvelope(e, 0.5f)[127], 127.0f);

    // A band the profile never measured stays unmeasured wherever it is read, also half-way to a measured one.
    std::vector<float> top = e;
    for (int i = 100; i < 128; ++i)
        top[static_cast<std::size_t>(i)] = kUnmeasuredBand;
    const std::vector<float> warpedTop = warpEnvelope(top, 1.2f);
    for (int i = 1; i < 128; ++i) {
        const double h = bank.centre(i) / 1.2;
        const bool readsUnmeasured = h > bank.centre(99);
        EXPECT_EQ(unmeasuredBand(warpedTop[static_cast<std::size_t>(i)]), readsUnmeasured) << i;
    }
}

TEST(StudioVoicePartTest, TheVoiceKeepsTheGuidesPitchLengthAndLoudness) {
    for (const double hz : {130.8, 220.0, 523.3}) {
        const std::vector<float> guide = tone(hz, 1.5);
        for (const float tract : {1.0f, 1.2f}) {
            Part p = analysed(guide, hz, hz < 200.0 ? 1 : 0, hz < 200.0 ? 1 : 0);
            p.tract = tract;
            const std::vector<float> out = sing(p, guide);
            ASSERT_EQ(out.size(), guide.size()) << hz;
            EXPECT_NEAR(rms(out), rms(guide), 1e-4 * rms(guide)) << hz;
            const double sung = medianPitch(out);
            EXPECT_LT(std::fabs(1200.0 * std::log2(sung / hz)), 20.0) << hz << " sung at " << sung;
        }
    }
}

// The render may hand a part its guide to sing over (a copy of its own) instead of beside it: the voice must
// come out the same to the bit, cast or not, woman's part or man's.
TEST(StudioVoicePartTest, AVoiceSungOverItsOwnGuideIsTheVoiceSungBesideIt) {
    for (const double hz : {146.8, 523.3}) {
        const std::vector<float> guide = tone(hz, 1.3);
        for (const int singer : {hz < 200.0 ? 1 : 0, -1}) {
            const Part p = analysed(guide, hz, hz < 200.0 ? 1 : 0, singer);
            const std::vector<float> beside = sing(p, guide);
            std::vector<float> own = guide;
            const std::vector<float> over = sing(p, own, false, &own);
            ASSERT_EQ(over.size(), beside.size());
            EXPECT_EQ(over, beside) << hz << " Hz, singer " << singer;
        }
    }
}

TEST(StudioVoicePartTest, TheHighNoteGuardIsNeverUsedOnMensParts) {
    const double hz = 880.0;
    const std::vector<float> guide = tone(hz, 1.0);
    for (const std::uint8_t kind : {0, 1, 2}) {
        const Part p = analysed(guide, hz, kind, 0);
        testing::internal::CaptureStdout();
        sing(p, guide, true);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("    slot  3 envelope     "), std::string::npos) << out;
        EXPECT_NE(out.find("    slot  3 filter       "), std::string::npos) << out;
        EXPECT_EQ(out.find("high notes:") != std::string::npos, kind != 1) << static_cast<int>(kind) << "\n" << out;
    }
    const Switch noGuard("QUILLMORA_STUDIO_NO_GUARD", "");
    testing::internal::CaptureStdout();
    sing(analysed(guide, hz, 0, 0), guide, true);
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("high notes:"), std::string::npos);
}

TEST(StudioVoicePartTest, ReplacementFilesAreMixedToOneChannelAndFittedToTheGuide) {
    const std::string folder =
        (std::filesystem::temp_directory_path() / ("voice_part_files_" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(folder);
    const std::vector<float> guide = tone(196.0, 1.0);
    const Switch parts("QUILLMORA_STUDIO_AI_PARTS", folder.c_str());
    const Switch noPhase("QUILLMORA_STUDIO_NO_PHASE", "1");

    // Stereo and longer than the guide: the mean of its channels, cut to the guide's length.
    const std::vector<float> left = tone(311.1, 1.5);
    const std::vector<float> right(left.size(), 0.0f);
    ASSERT_TRUE(writeWav(folder + "/slot_03.wav", {left, right}, kRate));
    Part p = analysed(guide, 196.0, 1, 1);
    std::vector<float> out = sing(p, guide);
    ASSERT_EQ(out.size(), guide.size());
    std::vector<float> mean(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(guide.size()));
    for (float& v : mean)
        v *= 0.5f;
    EXPECT_NEAR(rms(out), rms(mean), 1e-3 * rms(mean));
    EXPECT_LT(std::fabs(1200.0 * std::log2(medianPitch(out) / 311.1)), 20.0) << "the file's pitch, not the guide's";

    // Shorter than the guide: padded with silence.
    const std::vector<float> shorter = tone(311.1, 0.5);
    ASSERT_TRUE(writeWavMono(folder + "/slot_03.wav", shorter, kRate));
    out = sing(p, guide);
    ASSERT_EQ(out.size(), guide.size());
    EXPECT_LT(rms(std::vector<float>(out.begin() + static_cast<std::ptrdiff_t>(0.6 * kRate), out.end())),
              1e-3 * rms(out));

    // No file for the slot, or one that is not a WAV: the STUDIO voice of the guide.
    std::filesystem::remove(folder + "/slot_03.wav");
    out = sing(p, guide);
    EXPECT_LT(std::fabs(1200.0 * std::log2(medianPitch(out) / 196.0)), 20.0);
    std::FILE* f = std::fopen((folder + "/slot_03.wav").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("not a wav", f);
    std::fclose(f);
    out = sing(p, guide);
    EXPECT_LT(std::fabs(1200.0 * std::log2(medianPitch(out) / 196.0)), 20.0);
    std::filesystem::remove_all(folder);
}

TEST(StudioVoicePartTest, SlotHashesDifferBySlotSeedAndConstant) {
    const std::uint64_t k = 0x395feb66723138c8ULL;
    EXPECT_EQ(slotHash(1, 2, k), slotHash(1, 2, k));
    EXPECT_NE(slotHash(1, 2, k), slotHash(1, 3, k));
    EXPECT_NE(slotHash(1, 2, k), slotHash(2, 2, k));
    EXPECT_NE(slotHash(1, 2, k), slotHash(1, 2, k + 1));
}

} // namespace
} // namespace quillmora::studio

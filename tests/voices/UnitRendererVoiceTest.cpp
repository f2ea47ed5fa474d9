// The unit renderer heard as a listener would: the sung pitch, the vowel's formants, loudness across vowels,
// silence when idle, and the sampled voice re-pitching generated units.

#include "tests/support/AllocationCounter.h"
#include "tests/support/UnitRendererTestUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

using namespace quillmora;
using namespace quillmora::test;

namespace {

// Holds notes with a singer bound to a unit renderer and measures the audio that comes out: its
// period, the level at the fundamental, RMS and spectral peaks. In each test an identity goes to
// boundRenderer, a sungFrame is held by renderHeld, and the samples go to the measuring helpers.
// The renderer keeps its state between renderHeld calls, so a test takes a new one for an
// independent case and reuses one to hear a note end or change. The last two tests give the singer
// units and also read the renderer's own fields to tell which voice sang.
struct SectionPitches {
    int section;
    float hz[3];
};

// Low, middle and high notes of each section's range.
constexpr SectionPitches kSweep[] = {
    {0, {262.0f, 440.0f, 784.0f}},
    {1, {196.0f, 330.0f, 587.0f}},
    {2, {131.0f, 247.0f, 440.0f}},
    {3, {82.0f, 165.0f, 330.0f}},
};

constexpr int kSweepVowels[] = {0, 4, 7, 8, 10}; // AA, EH, IY, OW, UW

// Four sections, three notes and five vowels make 60 cases. A tolerance of 4 cents is a factor of
// about 1.0023, so a 440 Hz note has to measure within about 1 Hz.
TEST(UnitRendererVoice, ParametricPitchFollowsTheFrameOverSectionsVowelsAndPitches) {
    for (const auto& s : kSweep) {
        const SourceIdentity* id = developmentBank().identity(s.section, 3);
        for (const float hz : s.hz) {
            for (const int vowel : kSweepVowels) {
                auto r = boundRenderer(id);
                const auto out = renderHeld(*r, sungFrame(hz, vowel), 0.5);
                ASSERT_TRUE(allFinite(out));
                const PeriodMeasure m = measurePeriod(out, 4800, hz);
                EXPECT_NEAR(centsBetween(m.hz, hz), 0.0, 4.0) << id->name << " at " << hz << " Hz, vowel " << vowel;
                EXPECT_GT(m.clarity, 0.9) << id->name << " at " << hz << " Hz, vowel " << vowel;
                // The fundamental itself sounds, so the pitch is not heard an octave up.
                EXPECT_GT(relativeLevelDb(out, 4800, hz), -30.0) << id->name << " at " << hz << " Hz, vowel " << vowel;
                EXPECT_GT(rms(out, 4800), 0.01) << id->name << " " << hz << " " << vowel;

                // Once the note is over the voice rings out and then falls exactly silent.
                const auto tail = renderHeld(*r, sungFrame(hz, vowel, 0.0f), 0.3);
                ASSERT_TRUE(allFinite(tail));
                EXPECT_TRUE(r->isIdle());
                // The samples are compared with exactly zero, so even an inaudible remnant of a
                // decay fails. The tail has to hold at least 4800 samples, because the unsigned
                // subtraction would wrap on a shorter one.
                for (std::size_t i = tail.size() - 4800; i < tail.size(); ++i)
                    ASSERT_EQ(tail[i], 0.0f) << id->name << " " << hz << " " << vowel;
            }
        }
    }
}

// The notes are low because a voiced sound shows its envelope only at its harmonics. At 110 or 147
// Hz they lie close enough together to outline a formant; on a high note a peak could fall between
// two of them.
TEST(UnitRendererVoice, SpectralEnvelopePeaksNearTheSingersFormants) {
    for (int section = 0; section < 4; ++section) {
        const SourceIdentity* id = developmentBank().identity(section, 5);
        for (const float hz : {110.0f, 147.0f}) {
            for (int vowel = 0; vowel <= 10; ++vowel) {
                auto r = boundRenderer(id);
                const auto out = renderHeld(*r, sungFrame(hz, vowel), 0.8);
                const FormantMeasure m = measureFormants(out, 9600);
                const auto& recipe = id->vowels[static_cast<std::size_t>(vowel)];
                ASSERT_GT(m.frames, 10) << id->name << " vowel " << vowel;
                // The tolerances are relative. A recipe F1 of 500 Hz accepts 440 to 560 Hz, and an
                // F2 of 1500 Hz accepts 1395 to 1605 Hz.
                EXPECT_NEAR(m.f1 / recipe.formantHz[0], 1.0, 0.12) << id->name << " vowel " << vowel << " at " << hz;
                EXPECT_NEAR(m.f2 / recipe.formantHz[1], 1.0, 0.07) << id->name << " vowel " << vowel << " at " << hz;
                // The recipe is the reference tract scaled by the singer's tract, so the vowel keeps its shape.
                const ReferenceTract& ref = referenceTract(vowel);
                // Dividing F1 by F2 cancels any factor common to both, so a singer scaled by 1.2
                // keeps the reference ratio. The 0.2 is in natural log units, about a factor of
                // 1.22 either way.
                EXPECT_NEAR(std::log(m.f1 / m.f2), std::log(ref.f1 / ref.f2), 0.2) << id->name << " vowel " << vowel;
            }
        }
    }
}

TEST(UnitRendererVoice, VowelsKeepAboutTheSameLoudnessAndHumsAreSofter) {
    for (int section = 0; section < 4; ++section) {
        const SourceIdentity* id = developmentBank().identity(section, 2);
        for (const float hz : {110.0f, 220.0f, 440.0f}) {
            // The start values lie outside any real level, so the first vowel sets both ends of
            // the spread.
            double lowest = 1e9, highest = -1e9;
            for (int vowel = 0; vowel <= 10; ++vowel) {
                auto r = boundRenderer(id);
                const double db = 20.0 * std::log10(rms(renderHeld(*r, sungFrame(hz, vowel), 0.3), 4800));
                lowest = std::min(lowest, db);
                highest = std::max(highest, db);
            }
            // 7 dB is an amplitude ratio of about 2.24 between the loudest and the softest vowel.
            // A silent vowel gives minus infinity dB and so fails here.
            EXPECT_LT(highest - lowest, 7.0) << id->name << " at " << hz;
            auto r = boundRenderer(id);
            const double hum = 20.0 * std::log10(rms(renderHeld(*r, sungFrame(hz, 15), 0.3), 4800));
            // The hum is held against the softest vowel, not the average: if that one reads -20
            // dB, the hum has to stay below -23 dB.
            EXPECT_LT(hum, lowest - 3.0) << id->name << " at " << hz;
        }
    }
}

TEST(UnitRendererVoice, EffortTurnsBreathIntoABrighterLouderVoice) {
    const SourceIdentity* id = developmentBank().identity(2, 2);
    // Only effort changes between calls; pitch, vowel and the 0.8 level stay fixed, so any
    // difference in the results comes from effort.
    auto sing = [&](float effort) {
        auto r = boundRenderer(id);
        return renderHeld(*r, sungFrame(220.0f, 0, 0.8f, effort), 0.5);
    };
    // Power-weighted mean frequency. Bin 0 is left out so that a constant offset cannot pull the
    // result down, and a bin number becomes Hz through the rate over 16384, which is 2 to the 14th
    // and goes with the order passed to powerSpectrum.
    auto centroid = [](const std::vector<float>& x) {
        const auto p = powerSpectrum(x, 9600, 14);
        double sum = 0.0, weighted = 0.0;
        for (std::size_t k = 1; k < p.size(); ++k) {
            sum += p[k];
            weighted += p[k] * static_cast<double>(k);
        }
        return weighted / sum * kRenderRate / 16384.0;
    };
    const auto breathy = sing(0.0f), soft = sing(0.3f), loud = sing(1.0f);
    EXPECT_LT(measurePeriod(breathy, 4800, 220.0).clarity, 0.5) << "effort 0 is unvoiced";
    // Low clarity alone would also fit silence, so this shows that the unvoiced sound is really
    // there.
    EXPECT_GT(rms(breathy, 4800), 0.005);
    EXPECT_GT(measurePeriod(loud, 4800, 220.0).clarity, 0.95);
    EXPECT_GT(centroid(loud), 1.1 * centroid(soft));
    EXPECT_GT(rms(loud, 4800), 1.2 * rms(soft, 4800));
}

TEST(UnitRendererVoice, SampledSingerSingsGeneratedUnitsAtShiftedPitches) {
    // The singer gets units for tracts 0 and 7 at 200 Hz. The notes below run from about 5
    // semitones under that pitch to about 7 above it.
    const SourceIdentity id = sampledSinger(*developmentBank().identity(2, 0), {0, 7}, 200.0f);
    for (const int vowel : {0, 7}) {
        for (const float hz : {150.0f, 178.0f, 200.0f, 231.0f, 262.0f, 300.0f}) {
            auto r = boundRenderer(&id);
            const auto out = renderHeld(*r, sungFrame(hz, vowel), 0.8);
            ASSERT_TRUE(allFinite(out));
            ASSERT_NE(r->currentUnit, nullptr) << "sung from the unit, not the parametric voice";
            const PeriodMeasure m = measurePeriod(out, 9600, hz);
            EXPECT_NEAR(centsBetween(m.hz, hz), 0.0, 3.0) << "vowel " << vowel << " at " << hz;
            EXPECT_GT(m.clarity, 0.95) << "vowel " << vowel << " at " << hz;
            EXPECT_GT(relativeLevelDb(out, 9600, hz), -30.0) << "vowel " << vowel << " at " << hz;
            EXPECT_GT(rms(out, 9600), 0.02);
            // Re-pitching keeps the recorded vowel's formants.
            const FormantMeasure fm = measureFormants(out, 9600);
            EXPECT_NEAR(fm.f2 / referenceTract(vowel).f2, 1.0, 0.08) << "vowel " << vowel << " at " << hz;
            // Tract 7 has its F1 near 270 Hz, about as low as the notes themselves, so few
            // harmonics outline that peak and the estimate is coarser. It gets 30% where tract 0
            // gets 10%.
            EXPECT_NEAR(fm.f1 / referenceTract(vowel).f1, 1.0, vowel == 0 ? 0.1 : 0.3)
                << "vowel " << vowel << " at " << hz;
            // Band 3 counts notes too far from a unit. The widest shift here, 200 to 300 Hz, is
            // about 7 semitones and has to stay out of it.
            EXPECT_EQ(r->bandCounts[3], 0);
        }
    }
}

TEST(UnitRendererVoice, FarFromItsUnitsTheSingerTurnsParametricUnlessRecordedOnly) {
    const SourceIdentity id = sampledSinger(*developmentBank().identity(2, 0), {0}, 200.0f);
    const float far = 340.0f; // 9.2 semitones up
    auto hybrid = boundRenderer(&id);
    const auto parametric = renderHeld(*hybrid, sungFrame(far, 0), 0.5);
    EXPECT_EQ(hybrid->currentUnit, nullptr);
    EXPECT_TRUE(hybrid->farFromUnit);
    EXPECT_GT(hybrid->bandCounts[3], 0);
    // The distance is signed and runs from the unit's pitch to the note: 12 * log2(340 / 200) is
    // about +9.19.
    EXPECT_NEAR(hybrid->lastSemitones, 12.0 * std::log2(far / 200.0), 1e-3);
    EXPECT_NEAR(centsBetween(measurePeriod(parametric, 4800, far).hz, far), 0.0, 4.0);

    auto recorded = boundRenderer(&id);
    // The mode is set before the first render, so the whole note is sung under it. The same 9.2
    // semitones now keep the unit and count in band 2 instead of band 3.
    recorded->mode = UnitRenderer::Mode::RecordedUnits;
    const auto out = renderHeld(*recorded, sungFrame(far, 0), 0.5);
    EXPECT_NE(recorded->currentUnit, nullptr);
    EXPECT_FALSE(recorded->farFromUnit);
    EXPECT_GT(recorded->bandCounts[2], 0);
    EXPECT_NEAR(centsBetween(measurePeriod(out, 4800, far).hz, far), 0.0, 3.0);

    // Leaving the unit mid-note, or switching to the synthetic voice, leaves no grain behind.
    for (const bool switchMode : {false, true}) {
        auto r = boundRenderer(&id);
        // The note starts at the unit's own pitch so that unit grains are running before the
        // change. The next render leaves the unit through pitch alone or with the mode switched as
        // well, and the last one, at level 0, gives the voice 0.5 s to become idle.
        renderHeld(*r, sungFrame(200.0f, 0), 0.2);
        ASSERT_NE(r->currentUnit, nullptr);
        if (switchMode)
            r->mode = UnitRenderer::Mode::Synthetic;
        renderHeld(*r, sungFrame(far, 0), 0.2);
        renderHeld(*r, sungFrame(far, 0, 0.0f), 0.5);
        EXPECT_TRUE(r->isIdle()) << switchMode;
    }

    auto synthetic = boundRenderer(&id);
    synthetic->mode = UnitRenderer::Mode::Synthetic;
    // At 200 Hz the default mode takes the unit, as the loop above asserts, so a null unit here is
    // due to the mode and not to distance.
    renderHeld(*synthetic, sungFrame(200.0f, 0), 0.1);
    EXPECT_EQ(synthetic->currentUnit, nullptr);
    for (const auto& g : synthetic->grains)
        EXPECT_FALSE(g.active);
}

} // namespace

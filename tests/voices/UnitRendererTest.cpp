// The unit renderer's mechanics: life cycle and idling, noise voices, the tract rules, the sampled vowel mix,
// unit slots and grains, follow voices, hostile unit data and the audio-thread rules.

#include "tests/support/AllocationCounter.h"
#include "tests/support/UnitRendererTestUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

using namespace quillmora;
using namespace quillmora::test;

namespace {

// Some tests compare &tenor() with pointers the renderer holds, so the bank has to hand out the
// same object at each call. Tests that need changes work on a copy.
const SourceIdentity& tenor() { return *developmentBank().identity(2, 0); }

// A sung frame at level zero: the voice adds nothing, so whatever a test hears comes from the
// noise or follow voices.
VoiceFrame quiet() { return sungFrame(220.0f, 2, 0.0f); }

// Renders calls of 64 samples until `done` or `maxSeconds`; returns the seconds rendered.
double renderUntil(UnitRenderer& r, const VoiceFrame& f, double maxSeconds, const std::function<bool()>& done) {
    float block[UnitRenderer::kMaxBlock];
    // The count is cut down to whole blocks. At 48 kHz a block of 64 lasts 1.33 ms, which is also
    // the resolution of the returned time.
    const auto calls = static_cast<int>(maxSeconds * kRenderRate / UnitRenderer::kMaxBlock);
    for (int c = 0; c < calls; ++c) {
        // The condition is checked before each block, so one that already holds returns 0 with
        // nothing rendered. It is not checked after the last block: reaching maxSeconds means it
        // was not seen in time.
        if (done())
            return c * UnitRenderer::kMaxBlock / kRenderRate;
        r.render(block, UnitRenderer::kMaxBlock, f);
    }
    return maxSeconds;
}

// Frequency of a resonator's pole pair.
double resonatorHz(const UnitRenderer::Resonator& res) {
    // A pole pair of radius r and angle w gives a2 = -r * r and a1 = 2 * r * cos(w), which is
    // solved here for w. This needs a2 < 0 and |a1| <= 2r; real poles would make acos return NaN.
    const double radius = std::sqrt(-static_cast<double>(res.a2));
    return std::acos(res.a1 / (2.0 * radius)) * kRenderRate / (2.0 * std::numbers::pi);
}

// Inverts r = exp(-pi * bandwidth / rate). At 48 kHz a radius of about 0.99804 comes out as 30 Hz,
// and a smaller radius means a wider resonance.
double resonatorBandwidth(const UnitRenderer::Resonator& res) {
    return -std::log(std::sqrt(-static_cast<double>(res.a2))) * kRenderRate / std::numbers::pi;
}

// Power-weighted mean frequency.
double spectralCentroid(const std::vector<float>& x, std::size_t from) {
    // Order 13 means 2^13 = 8192 points, the divisor used below, so bins are 5.86 Hz apart at 48
    // kHz. Callers need at least 8192 samples after `from`.
    const auto p = powerSpectrum(x, from, 13);
    double sum = 0.0, weighted = 0.0;
    // Bin 0 is left out so that a constant offset does not pull the mean down.
    for (std::size_t k = 1; k < p.size(); ++k) {
        sum += p[k];
        weighted += p[k] * static_cast<double>(k) * kRenderRate / 8192.0;
    }
    // Pure silence has no centroid; 0 keeps the division defined and fails the lower bounds in the
    // tests.
    return sum > 0.0 ? weighted / sum : 0.0;
}

// The loop covers the middle three fifths: 0.5 s is 24000 samples, looped from 4800 to 19200.
// Without `loop` the bounds keep their defaults. The stated rms fits uniform noise with a peak of
// 0.2, since 0.2 / sqrt(3) is about 0.115.
std::shared_ptr<SampleData> noiseSample(double seconds, std::uint64_t seed, bool loop) {
    auto d = std::make_shared<SampleData>();
    d->samples = whiteNoise(static_cast<std::size_t>(seconds * kRenderRate), 0.2f, seed);
    d->sampleRate = kRenderRate;
    d->rms = 0.115f;
    if (loop) {
        d->loopStart = static_cast<std::int32_t>(d->samples.size() / 5);
        d->loopEnd = static_cast<std::int32_t>(d->samples.size() * 4 / 5);
    }
    return d;
}

// The unit shares ownership of the audio, so one recording can serve several noise classes, as the
// hostile data test does.
VocalUnit noiseUnit(int cls, std::shared_ptr<const SampleData> data) {
    VocalUnit u;
    u.kind = UnitKind::Noise;
    u.noiseClass = static_cast<std::uint8_t>(cls);
    u.data = std::move(data);
    return u;
}

// A sampled singer with units for the given tracts; the audio is tiny, for the vowel-mix rules only.
SourceIdentity singerWithVowels(const std::vector<int>& tracts) {
    // The copy leaves the shared bank entry untouched. The renderer keeps pointers into the
    // identity it is bound to, so callers must store the result in a variable that outlives the
    // renderer.
    SourceIdentity id = tenor();
    id.sampled = true;
    auto d = std::make_shared<SampleData>();
    d->samples.assign(64, 0.0f);
    for (const int t : tracts)
        id.units.add(voicedUnit(t, 200.0f, d));
    return id;
}

// The first check runs before any mode is set and so also fixes hybrid as the default.
TEST(UnitRenderer, BackendNamesFollowTheMode) {
    UnitRenderer r;
    EXPECT_STREQ(r.backendName(), "hybrid (recorded units + parametric)");
    r.mode = UnitRenderer::Mode::Synthetic;
    EXPECT_STREQ(r.backendName(), "synthetic");
    r.mode = UnitRenderer::Mode::RecordedUnits;
    EXPECT_STREQ(r.backendName(), "recorded units");
}

TEST(UnitRenderer, StartsIdleAndWritesSilenceUntilSomethingSounds) {
    UnitRenderer r;
    EXPECT_TRUE(r.isIdle());
    r.prepare(kRenderRate);
    EXPECT_TRUE(r.isIdle());
    // 5760 samples are 0.12 s at 48 kHz, the time the wake() check below relies on.
    EXPECT_EQ(r.idleAfter, 5760);

    // Without an identity even a loud frame is silence, and out is overwritten.
    std::vector<float> out(64, 3.0f);
    r.render(out.data(), 64, sungFrame(220.0f, 0));
    for (float v : out)
        EXPECT_EQ(v, 0.0f);

    r.setIdentity(&tenor());
    r.reset(5);
    EXPECT_TRUE(r.isIdle());
    // Zero output alone could come from voices running at zero gain. An unchanged random state
    // shows that the noise generator was not advanced at all.
    const std::uint32_t noiseBefore = r.noiseState.state;
    const auto silent = renderHeld(r, quiet(), 0.5);
    for (float v : silent)
        ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(r.noiseState.state, noiseBefore) << "an idle renderer runs none of its voices";

    r.wake();
    EXPECT_FALSE(r.isIdle());
    // 0.121 s is just over the 5760 samples of idleAfter, so a woken renderer with nothing to play
    // has to be idle again by the end.
    renderHeld(r, quiet(), 0.121);
    EXPECT_TRUE(r.isIdle());
}

TEST(UnitRenderer, FallsSilentAndIdleAfterANoteEnds) {
    auto r = boundRenderer(&tenor());
    auto out = renderHeld(*r, sungFrame(220.0f, 0), 0.3);
    EXPECT_GT(rms(out), 0.01);
    EXPECT_FALSE(r->isIdle());
    // The half second has to hold the release of the note and the 0.12 s idle delay, and still
    // leave the last 4800 samples (0.1 s) at exactly zero.
    out = renderHeld(*r, quiet(), 0.5);
    EXPECT_TRUE(r->isIdle());
    for (std::size_t i = out.size() - 4800; i < out.size(); ++i)
        ASSERT_EQ(out[i], 0.0f);
}

// The buffer is longer than one block and filled with a marker value, so a write past sample 63
// shows up. Callers with longer buffers have to split them; counts of zero or less are accepted
// too.
TEST(UnitRenderer, RendersAtMost64SamplesPerCall) {
    auto r = boundRenderer(&tenor());
    std::vector<float> out(200, 7.0f);
    r->render(out.data(), 200, sungFrame(220.0f, 0));
    for (std::size_t i = 64; i < 200; ++i)
        ASSERT_EQ(out[i], 7.0f) << i;
    r->render(out.data(), 0, sungFrame(220.0f, 0));
    r->render(out.data(), -5, sungFrame(220.0f, 0));
    EXPECT_EQ(out[0 + 64], 7.0f);
}

// The comparison is exact, sample by sample, so rendering may depend only on the seed, the
// identity and the frames. State shared between renderers would break the match of a and b.
TEST(UnitRenderer, TheSameSeedSingsTheSameAndAnotherSeedDiffers) {
    auto a = boundRenderer(&tenor(), 42);
    auto b = boundRenderer(&tenor(), 42);
    auto c = boundRenderer(&tenor(), 43);
    const auto frame = sungFrame(196.0f, 4);
    const auto outA = renderHeld(*a, frame, 0.2);
    EXPECT_EQ(outA, renderHeld(*b, frame, 0.2));
    EXPECT_NE(outA, renderHeld(*c, frame, 0.2));
}

TEST(UnitRenderer, TractGlidesToAhWithoutVowelWeights) {
    auto r = boundRenderer(&tenor());
    VoiceFrame f = sungFrame(110.0f, 7);
    // Clearing the only weight leaves the frame without a vowel, whatever tract it names. The
    // target is then vowels[2].
    f.vowelWeights[0] = 0.0f;
    // 200 calls of 64 samples are 12800 samples, about 0.27 s, which lets the glide settle to
    // within 1 percent.
    for (int i = 0; i < 200; ++i)
        r->updateTract(f, 64);
    for (std::size_t k = 0; k < 5; ++k)
        EXPECT_NEAR(r->formantHz[k], tenor().vowels[2].formantHz[k], 0.01f * tenor().vowels[2].formantHz[k]) << k;
}

// The floor is 1.05 times the pitch: at 500 Hz it is 525 and lifts the 400 Hz formant, while at
// 300 Hz it is 315 and has no effect. The same renderer serves both checks, so the lift also has
// to vanish within one call.
TEST(UnitRenderer, FirstFormantNeverSitsBelowThePitch) {
    SourceIdentity id = tenor();
    id.vowels[2].formantHz[0] = 400.0f;
    auto r = boundRenderer(&id);
    r->updateTract(sungFrame(500.0f, 2), 64);
    EXPECT_NEAR(resonatorHz(r->resonators[0]), 525.0, 0.5);
    r->updateTract(sungFrame(300.0f, 2), 64);
    EXPECT_NEAR(resonatorHz(r->resonators[0]), 400.0, 0.5);
}

TEST(UnitRenderer, FormantsKeepTheirSpacingAndLimits) {
    struct Case {
        float formantScale, breathiness, effort;
    };
    // The scales 0.05 and 20 push the formants far beyond the lower and upper limits, while
    // breathiness and effort vary the bandwidths. At scale 20 a 2000 Hz formant would land at 40
    // kHz, above the ceiling of 0.45 * 48000 = 21600 Hz.
    for (const Case c : {Case{0.05f, 0.0f, 1.0f}, Case{1.0f, 1.0f, 0.0f}, Case{20.0f, 0.5f, 0.5f}}) {
        auto r = boundRenderer(&tenor());
        VoiceFrame f = sungFrame(110.0f, 5);
        f.formantScale = c.formantScale;
        f.breathiness = c.breathiness;
        f.effort = c.effort;
        r->updateTract(f, 64);
        double below = 0.0;
        for (std::size_t k = 0; k < 5; ++k) {
            const double hz = resonatorHz(r->resonators[k]);
            EXPECT_GE(hz, 149.9) << k;
            EXPECT_LE(hz, 0.45 * kRenderRate + 0.1) << k;
            // Formants pressed against the ceiling cannot keep 120 Hz between them, so the spacing
            // is only required below it. The small margins here absorb the rounding of float
            // coefficients.
            if (k > 0 && hz < 0.45 * kRenderRate - 1.0) {
                EXPECT_GE(hz - below, 119.9) << "formant " << k << " at scale " << c.formantScale;
            }
            below = hz;
            const double bw = resonatorBandwidth(r->resonators[k]);
            EXPECT_GE(bw, 29.9);
            EXPECT_LE(bw, 900.1);
        }
    }
}

TEST(UnitRenderer, NoiseTriggersNeedAUnitAndAnIdentity) {
    UnitRenderer unbound;
    unbound.prepare(kRenderRate);
    unbound.triggerNoise(NoiseUnit::Hiss, 1.0f, 1.0f, -1.0f, 1);
    EXPECT_FALSE(unbound.noiseActive());

    auto r = boundRenderer(&tenor());
    // None of these values names a noise. They must be ignored without waking the renderer,
    // because isIdle() is checked right after.
    for (const int unit : {0, 11, 200, 255})
        r->triggerNoise(static_cast<NoiseUnit>(unit), 1.0f, 1.0f, -1.0f, 1);
    EXPECT_FALSE(r->noiseActive());
    EXPECT_TRUE(r->isIdle());
    r->triggerNoise(NoiseUnit::BurstTD, 1.0f, 1.0f, -1.0f, 1);
    EXPECT_TRUE(r->noiseActive());
    EXPECT_FALSE(r->isIdle());
    EXPECT_EQ(r->lastNoiseClass, 6);
}

// There are two noise voices, so a third trigger has to take one over. The choice goes by current
// envelope, not by age: the older hiss is at 1.0 while the newer hush has had only 2 ms to rise.
TEST(UnitRenderer, AThirdNoiseReplacesTheQuieterOne) {
    auto r = boundRenderer(&tenor());
    r->triggerNoise(NoiseUnit::Hiss, 1.0f, 1.0f, -1.0f, 1);
    renderHeld(*r, quiet(), 0.05); // the hiss is fully up
    r->triggerNoise(NoiseUnit::Hush, 1.0f, 1.0f, -1.0f, 1);
    renderHeld(*r, quiet(), 0.002); // the hush is still rising
    ASSERT_TRUE(r->noiseVoices[0].active && r->noiseVoices[1].active);
    // The replacement check below means nothing unless the two envelopes really differ in this
    // direction.
    ASSERT_GT(r->noiseVoices[0].envelope, r->noiseVoices[1].envelope);
    r->triggerNoise(NoiseUnit::FV, 1.0f, 1.0f, -1.0f, 1);
    EXPECT_EQ(r->noiseVoices[0].envelope, 1.0f) << "the loud hiss keeps sounding";
    EXPECT_EQ(r->noiseVoices[1].envelope, 0.0f) << "the quieter voice restarts with the new noise";
}

TEST(UnitRenderer, SustainedNoiseEndsByItselfOrWhenReleased) {
    auto r = boundRenderer(&tenor());
    r->triggerNoise(NoiseUnit::Hiss, 1.0f, 1.0f, -1.0f, 1);
    // A negative hold means no limit given by the caller; the hiss still stops by itself after
    // about a second.
    const double lasted = renderUntil(*r, quiet(), 3.0, [&] { return !r->noiseActive(); });
    EXPECT_GT(lasted, 0.9);
    EXPECT_LT(lasted, 1.2);

    // The hold is in milliseconds: 200 gives at least 0.2 s of sound, and the upper bound leaves
    // room for the release.
    r->triggerNoise(NoiseUnit::Hiss, 1.0f, 1.0f, 200.0f, 1);
    const double bounded = renderUntil(*r, quiet(), 3.0, [&] { return !r->noiseActive(); });
    EXPECT_GT(bounded, 0.2);
    EXPECT_LT(bounded, 0.45);

    // releaseNoise ends the hiss but leaves a burst alone.
    r->triggerNoise(NoiseUnit::Hiss, 1.0f, 1.0f, -1.0f, 1);
    r->triggerNoise(NoiseUnit::BurstKG, 1.0f, 1.0f, -1.0f, 1);
    renderHeld(*r, quiet(), 0.02);
    r->releaseNoise();
    EXPECT_EQ(r->noiseVoices[0].released, 1);
    EXPECT_EQ(r->noiseVoices[1].released, 0);
    EXPECT_LT(renderUntil(*r, quiet(), 3.0, [&] { return !r->noiseVoices[0].active; }), 0.25);
}

TEST(UnitRenderer, ConsonantNoisesSitInTheirBands) {
    auto centroidOf = [](NoiseUnit unit) {
        auto r = boundRenderer(&tenor());
        // The 300 ms hold is longer than the 250 ms rendered, so no release falls into the
        // measurement. Starting at sample 2400 skips the first 50 ms, and the 8192 points end at
        // 10592, inside the 12000 rendered.
        r->triggerNoise(unit, 1.0f, 1.0f, 300.0f, 3);
        const auto out = renderHeld(*r, quiet(), 0.25);
        EXPECT_TRUE(allFinite(out));
        EXPECT_GT(rms(out, 2400, 12000), 1e-3);
        return spectralCentroid(out, 2400);
    };
    const double s = centroidOf(NoiseUnit::Hiss), sh = centroidOf(NoiseUnit::Hush),
                 breath = centroidOf(NoiseUnit::Breath);
    EXPECT_GT(s, 5000.0);
    EXPECT_GT(s, sh + 1000.0);
    EXPECT_GT(sh, breath);
    // HH is shaped by the tract and sounds without any voice.
    EXPECT_GT(centroidOf(NoiseUnit::Aspiration), 500.0);
}

TEST(UnitRenderer, RecordedBurstsPlayAtMostTheirLengthOrTheirHold) {
    SourceIdentity id = tenor();
    id.sampled = true;
    id.units.add(noiseUnit(6, noiseSample(0.05, 3, false)));
    auto r = boundRenderer(&id);
    r->triggerNoise(NoiseUnit::BurstTD, 1.0f, 1.0f, -1.0f, 9);
    ASSERT_NE(r->noiseVoices[0].sample, nullptr);
    const double lasted = renderUntil(*r, quiet(), 1.0, [&] { return !r->noiseActive(); });
    // Playback speed divides the length: 50 ms at a rateScale of 1.25 lasts 40 ms. The extra 3 ms
    // cover the block steps of renderUntil and the end of the voice.
    EXPECT_LT(lasted, 0.05 / r->rateScale + 0.003);
    EXPECT_GT(lasted, 0.04);

    // A 10 ms hold starts the release early: the end of the burst is much quieter.
    r->triggerNoise(NoiseUnit::BurstTD, 1.0f, 1.0f, -1.0f, 9);
    const auto full = renderHeld(*r, quiet(), 0.05);
    // The same seed argument as in the full burst keeps the two renderings comparable; only the
    // hold differs. The second half, 25 to 50 ms, is compared because a 10 ms hold has long
    // entered its release there.
    r->triggerNoise(NoiseUnit::BurstTD, 1.0f, 1.0f, 10.0f, 9);
    const auto held = renderHeld(*r, quiet(), 0.05);
    EXPECT_LT(rms(held, 1200, 2400), 0.5 * rms(full, 1200, 2400));
    // Synthetic mode never plays recordings.
    r->mode = UnitRenderer::Mode::Synthetic;
    r->triggerNoise(NoiseUnit::BurstTD, 1.0f, 1.0f, -1.0f, 9);
    EXPECT_EQ(r->noiseVoices[0].sample, nullptr);
}

// The steps share one renderer and depend on their order, because resolveSampledMix remembers the
// last clear vowel in lastVowel. The M step hums tract 8 only because the step before it sang 8.
TEST(UnitRenderer, VowelMixMapsTractsOntoRecordedVowels) {
    const SourceIdentity id = singerWithVowels({0, 4, 7, 8, 10});
    auto r = boundRenderer(&id);
    auto mixOf = [&](std::initializer_list<std::pair<int, float>> vowels) {
        VoiceFrame f = sungFrame(200.0f, 0);
        int j = 0;
        for (auto [t, w] : vowels) {
            f.vowels[j] = static_cast<std::uint8_t>(t);
            f.vowelWeights[j] = w;
            ++j;
        }
        // sungFrame already gives the first slot a weight, so unused slots must be cleared.
        // Otherwise the empty mix at the end would still sing tract 0.
        for (; j < 3; ++j)
            f.vowelWeights[j] = 0.0f;
        return r->resolveSampledMix(f);
    };

    auto m = mixOf({{8, 1.0f}});
    EXPECT_EQ(m.vowelA, 8);
    EXPECT_EQ(m.vowelB, -1);
    EXPECT_FLOAT_EQ(m.weightA, 1.0f);
    EXPECT_EQ(r->lastVowel, 8);

    m = mixOf({{15, 1.0f}}); // M hums the last vowel, muffled
    EXPECT_EQ(m.vowelA, 8);
    EXPECT_NEAR(m.lowpassHz, 420.0f, 0.5f);
    EXPECT_FLOAT_EQ(m.gain, 0.5f);
    EXPECT_EQ(r->lastVowel, 8) << "a muffled vowel does not become the last vowel";

    m = mixOf({{13, 1.0f}}); // W sings UW
    EXPECT_EQ(m.vowelA, 10);
    EXPECT_NEAR(m.lowpassHz, 1400.0f, 0.5f);
    EXPECT_FLOAT_EQ(m.gain, 0.6f);

    m = mixOf({{0, 0.5f}, {7, 0.5f}}); // equal credits: the lower vowel leads
    EXPECT_EQ(m.vowelA, 0);
    EXPECT_EQ(m.vowelB, 7);
    EXPECT_FLOAT_EQ(m.weightA, 0.5f);

    // 0.12 / 0.88 is about 0.136, so the second vowel is dropped and the first takes the full
    // weight. With 0.14 / 0.86, about 0.163, both stay and the weights still add up to 1.
    m = mixOf({{0, 0.88f}, {7, 0.12f}}); // below 0.14 of the main credit
    EXPECT_EQ(m.vowelB, -1);
    EXPECT_FLOAT_EQ(m.weightA, 1.0f);
    m = mixOf({{0, 0.86f}, {7, 0.14f}});
    EXPECT_EQ(m.vowelB, 7);
    EXPECT_NEAR(m.weightB, 0.14f, 1e-6f);

    // With no weights at all the last vowel goes on unmuffled: the lowpass returns to 20 kHz
    // instead of keeping the cutoff of an earlier mix.
    m = mixOf({});
    EXPECT_EQ(m.vowelA, r->lastVowel);
    EXPECT_FLOAT_EQ(m.lowpassHz, 20000.0f);
}

TEST(UnitRenderer, VowelMixBorrowsTheNearestRecordedVowel) {
    const SourceIdentity noAe = singerWithVowels({0, 4, 7});
    auto r = boundRenderer(&noAe);
    auto m = r->resolveSampledMix(sungFrame(200.0f, 1)); // AE as AA with 45 % EH
    EXPECT_EQ(m.vowelA, 0);
    EXPECT_EQ(m.vowelB, 4);
    EXPECT_NEAR(m.weightB, 0.45f, 1e-6f);

    m = r->resolveSampledMix(sungFrame(200.0f, 14)); // Y: IY
    EXPECT_EQ(m.vowelA, 7);
    m = r->resolveSampledMix(sungFrame(200.0f, 10)); // UW without UW units: nearest by F1 and F2
    EXPECT_GE(m.vowelA, 0);
    // Which vowel is nearest depends on the formants of the tenor, so the test accepts each
    // recorded tract but not -1 or one without units.
    EXPECT_TRUE(m.vowelA == 0 || m.vowelA == 4 || m.vowelA == 7);

    // Units exist here, but tracts 11 and 15 do not count as vowels to borrow from. The mix
    // reports -1, and that is what hands the note to the parametric voice.
    const SourceIdentity consonantsOnly = singerWithVowels({11, 15});
    auto c = boundRenderer(&consonantsOnly);
    EXPECT_EQ(c->resolveSampledMix(sungFrame(200.0f, 0)).vowelA, -1);
    // Nothing to sing from: the parametric voice takes over.
    const auto out = renderHeld(*c, sungFrame(200.0f, 0), 0.2);
    EXPECT_GT(rms(out, 2400), 0.01);
    EXPECT_EQ(c->currentUnit, nullptr);
}

// Unit 0 is AA and unit 1 is IY, and the tests index them that way. All units are added before the
// renderer is bound, because it holds their addresses. id_ is declared before r_ so that it is
// destroyed after it.
class SampledRendererTest : public ::testing::Test {
protected:
    // AA and IY at 200 Hz; the AA unit is long enough for a loop above 0.6 s.
    void SetUp() override {
        id_ = tenor();
        id_.sampled = true;
        id_.units.add(voicedUnit(0, 200.0f, pulseTrainSample(kRenderRate, 200.0, 1.6, 730.0f, 1090.0f)));
        id_.units.add(voicedUnit(7, 200.0f, pulseTrainSample(kRenderRate, 200.0, 0.8, 270.0f, 2290.0f)));
        r_ = boundRenderer(&id_);
    }

    // Finds a slot by the address of its unit, since a unit may land in either slot. A null result
    // means that no slot holds the unit, which tests use to see that a fade has finished.
    const UnitRenderer::UnitSlot* slotOf(int unitIndex) const {
        for (const auto& s : r_->unitSlots)
            if (s.unit == &id_.units.units[static_cast<std::size_t>(unitIndex)])
                return &s;
        return nullptr;
    }

    SourceIdentity id_;
    std::unique_ptr<UnitRenderer> r_;
};

// One block is enough: a new note has no older unit to fade from, so the gain starts at 1 and
// playback begins before the loop, with the recorded onset.
TEST_F(SampledRendererTest, ANewNoteStartsItsUnitAtTheBeginningAtFullWeight) {
    float block[64];
    r_->render(block, 64, sungFrame(210.0f, 0));
    const auto* s = slotOf(0);
    ASSERT_NE(s, nullptr);
    EXPECT_FLOAT_EQ(s->gain, 1.0f);
    EXPECT_FALSE(s->looping);
    EXPECT_LT(s->position, id_.units.units[0].data->loopStart);
    EXPECT_EQ(r_->currentUnit, &id_.units.units[0]);
}

TEST_F(SampledRendererTest, AVowelChangeMidNoteFadesTheNewUnitInWithinItsLoop) {
    renderHeld(*r_, sungFrame(210.0f, 0), 0.3);
    float block[64];
    // The pitch stays and only the vowel changes, so this counts as the same note. The new unit
    // skips its onset and enters in the first half of its loop.
    r_->render(block, 64, sungFrame(210.0f, 7));
    const auto* s = slotOf(1);
    ASSERT_NE(s, nullptr);
    const SampleData& d = *id_.units.units[1].data;
    EXPECT_TRUE(s->looping);
    EXPECT_GE(s->position, d.loopStart - 240.0); // one period of walking either way
    EXPECT_LE(s->position, d.loopStart + 0.5 * (d.loopEnd - d.loopStart) + 240.0);
    EXPECT_GT(s->gain, 0.0f);
    // The fade takes 60 ms, or 2880 samples, so one block of 64 raises the gain by only about
    // 0.02.
    EXPECT_LT(s->gain, 0.1f);
    ASSERT_NE(slotOf(0), nullptr);
    EXPECT_FLOAT_EQ(slotOf(0)->targetGain, 0.0f);

    // glideMs 20: the fade takes 60 ms, then the old unit's slot is free again.
    renderHeld(*r_, sungFrame(210.0f, 7), 0.064);
    EXPECT_FLOAT_EQ(slotOf(1)->gain, 1.0f);
    EXPECT_EQ(slotOf(0), nullptr);
}

// Playback runs back and forth in the loop, and the turning points move so that the repeats do not
// sound alike. Loops above 0.6 s let them wander over 35 percent of their length, shorter ones
// over 8 percent.
TEST_F(SampledRendererTest, TurningPointsWanderOverPartOfTheLoop) {
    struct Case {
        int unit;
        double share; // of the loop length
    };
    for (const Case c : {Case{0, 0.35}, Case{1, 0.08}}) {
        auto r = boundRenderer(&id_);
        const SampleData& d = *id_.units.units[static_cast<std::size_t>(c.unit)].data;
        const double length = d.loopEnd - d.loopStart;
        // Ties each case to the fixture: if a sample length changes so that the loop crosses 0.6
        // s, the expected share no longer applies and the test stops here.
        ASSERT_EQ(length > 0.6 * kRenderRate, c.share > 0.3);
        double lowest = 1e9, highest = -1e9, lowMin = 1e9, lowMax = -1e9;
        int turns = 0, direction = 1;
        float block[64];
        const VoiceFrame f = sungFrame(200.0f, c.unit == 0 ? 0 : 7);
        for (int call = 0; call < 48000 * 6 / 64; ++call) {
            r->render(block, 64, f);
            const auto& s = r->unitSlots[0];
            ASSERT_EQ(s.unit, &id_.units.units[static_cast<std::size_t>(c.unit)]);
            // Positions before the loop belong to the onset and would spoil the minimum. If the
            // unit never looped, the start values of 1e9 and -1e9 would make the checks below
            // fail.
            if (s.looping) {
                lowest = std::min(lowest, s.position);
                highest = std::max(highest, s.position);
                lowMin = std::min(lowMin, s.turnLow);
                lowMax = std::max(lowMax, s.turnLow);
            }
            if (s.direction != direction) {
                direction = s.direction;
                ++turns;
            }
        }
        EXPECT_GE(turns, 4);
        const double span = c.share * length;
        EXPECT_GE(lowMin, d.loopStart - 1.0);
        EXPECT_LE(lowMax, d.loopStart + span + 1.0);
        // A fixed turning point would pass the range checks above. For a loop of 48000 samples the
        // span is 16800, so the low turn has to vary by more than 1680.
        EXPECT_GT(lowMax - lowMin, 0.1 * span) << "the turning point moves";
        // 300 samples allow for a step of one period, 240 samples at 200 Hz, beyond a turning
        // point.
        EXPECT_GE(lowest, d.loopStart - 300.0);
        EXPECT_LE(highest, d.loopEnd + 300.0);
        EXPECT_GE(highest, d.loopEnd - 0.3 * length - 300.0);
    }
}

TEST_F(SampledRendererTest, GrainsAreNeverStolen) {
    float block[64];
    r_->render(block, 64, sungFrame(200.0f, 0));
    // Occupies the whole grain pool in the middle of the window, where cutting a grain off would
    // click. spawnGrain then has no free grain and must leave the sounding ones as they are.
    for (auto& g : r_->grains) {
        g.active = 1;
        g.sample = id_.units.units[0].data.get();
        g.windowPhase = 0.5f;
    }
    const auto before = r_->grains;
    // A copy of the slot, so the direct call does not move the renderer's own playback position.
    // The 240 passed below is the period of 200 Hz in samples.
    UnitRenderer::UnitSlot slot = r_->unitSlots[0];
    r_->spawnGrain(slot, sungFrame(200.0f, 0), 240.0f, 0.0f);
    for (std::size_t g = 0; g < before.size(); ++g) {
        EXPECT_EQ(r_->grains[g].windowPhase, before[g].windowPhase);
        EXPECT_EQ(r_->grains[g].position, before[g].position);
    }
}

TEST_F(SampledRendererTest, UnitsWithoutUsableMarksMakeNoGrains) {
    struct Case {
        const char* name;
        std::vector<float> marks;
    };
    const std::vector<Case> cases = {
        {"two marks", {100.0f, 340.0f}},
        {"marks 3 samples apart", {100.0f, 103.0f, 106.0f, 109.0f, 112.0f}},
        {"marks not numbers", std::vector<float>(20, std::numeric_limits<float>::quiet_NaN())},
        {"period longer than the unit", {0.0f, 1e8f, 2e8f, 3e8f}},
    };
    for (const auto& c : cases) {
        // Copies the audio because the fixture's sample is shared. The gains are cleared too,
        // since they belong to the marks just replaced.
        auto d = std::make_shared<SampleData>(*id_.units.units[0].data);
        d->marks = c.marks;
        d->markGains.clear();
        VocalUnit u = voicedUnit(0, 200.0f, d);
        UnitRenderer::UnitSlot slot;
        slot.unit = &u;
        slot.gain = 1.0f;
        auto r = boundRenderer(&id_);
        r->spawnGrain(slot, sungFrame(200.0f, 0), 240.0f, 0.0f);
        for (const auto& g : r->grains)
            EXPECT_FALSE(g.active) << c.name;
    }
}

// Unit data from a user's files: nothing in it may stall the renderer, divide by zero or read outside.
TEST(UnitRenderer, HostileUnitDataNeverStallsOrReadsOutside) {
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    const auto good = pulseTrainSample(kRenderRate, 200.0, 0.6, 730.0f, 1090.0f);
    const auto goodNoise = noiseSample(0.3, 5, true);
    // `spoil` runs on both the voiced and the noise recording, while unitPitch reaches only the
    // voiced unit. Cases about pitch therefore have an empty spoil.
    struct Case {
        const char* name;
        std::function<void(SampleData&)> spoil;
        float unitPitch = 200.0f;
    };
    const std::vector<Case> cases = {
        {"rate 0", [](SampleData& d) { d.sampleRate = 0.0; }},
        {"negative rate", [](SampleData& d) { d.sampleRate = -48000.0; }},
        {"rate not a number", [](SampleData& d) { d.sampleRate = kNaN; }},
        {"infinite rate", [](SampleData& d) { d.sampleRate = kInf; }},
        {"tiny rate", [](SampleData& d) { d.sampleRate = 1e-30; }},
        {"pitch 0", [](SampleData&) {}, 0.0f},
        {"negative pitch", [](SampleData&) {}, -200.0f},
        {"pitch not a number", [](SampleData&) {}, kNaN},
        {"infinite pitch", [](SampleData&) {}, kInf},
        {"no marks", [](SampleData& d) { d.marks.clear(); }},
        {"negative marks",
         [](SampleData& d) {
             // Turns a mark at 240 into -1240: the marks lie before the sample and also run
             // downwards.
             for (auto& m : d.marks)
                 m = -m - 1000.0f;
         }},
        {"marks past the end",
         [](SampleData& d) {
             // The recording has 28800 samples, so the marks lie far outside while their spacing
             // stays near normal. A check of the periods alone would not catch them.
             for (auto& m : d.marks)
                 m += 1e7f;
         }},
        {"descending marks", [](SampleData& d) { std::reverse(d.marks.begin(), d.marks.end()); }},
        {"equal marks", [](SampleData& d) { std::fill(d.marks.begin(), d.marks.end(), 500.0f); }},
        {"marks not numbers",
         [](SampleData& d) {
             // Spoiling only every third mark leaves valid pairs between the bad ones, so a look
             // at the first marks is not enough.
             for (std::size_t i = 0; i < d.marks.size(); i += 3)
                 d.marks[i] = kNaN;
         }},
        {"huge marks",
         [](SampleData& d) {
             for (std::size_t i = 0; i < d.marks.size(); i += 2)
                 d.marks[i] = 1e30f;
         }},
        {"loop outside",
         [](SampleData& d) {
             d.loopStart = -100000;
             d.loopEnd = 10000000;
         }},
        {"extreme loop",
         [](SampleData& d) {
             // The length of this loop does not fit into 32 bits: end minus start would overflow a
             // signed int.
             d.loopStart = std::numeric_limits<std::int32_t>::min();
             d.loopEnd = std::numeric_limits<std::int32_t>::max();
         }},
        {"reversed loop", [](SampleData& d) { std::swap(d.loopStart, d.loopEnd); }},
        {"mark gains of another size", [](SampleData& d) { d.markGains.resize(3, 9.0f); }},
        {"no samples", [](SampleData& d) { d.samples.clear(); }},
        {"one sample", [](SampleData& d) { d.samples.resize(1); }},
        {"rms 0", [](SampleData& d) { d.rms = 0.0f; }},
        {"rms not a number", [](SampleData& d) { d.rms = kNaN; }},
    };
    for (const auto& c : cases) {
        // Each case spoils its own deep copies, otherwise the damage would carry over into the
        // next case.
        auto voiced = std::make_shared<SampleData>(*good);
        auto noise = std::make_shared<SampleData>(*goodNoise);
        c.spoil(*voiced);
        c.spoil(*noise);
        SourceIdentity id = tenor();
        id.sampled = true;
        id.units.add(voicedUnit(0, c.unitPitch, voiced));
        for (const int cls : {1, 2, 6, 10})
            id.units.add(noiseUnit(cls, noise));
        // Both modes that can play recordings are run; synthetic mode would not touch the spoiled
        // units.
        for (const auto mode : {UnitRenderer::Mode::Hybrid, UnitRenderer::Mode::RecordedUnits}) {
            auto r = boundRenderer(&id);
            r->mode = mode;
            std::vector<float> out;
            r->triggerNoise(NoiseUnit::Hiss, 1.0f, 1.0f, 300.0f, 1);
            r->triggerNoise(NoiseUnit::BurstTD, 1.0f, 1.0f, -1.0f, 2);
            r->followNoise(1.0f, 0.5f);
            renderInto(out, *r, sungFrame(180.0f, 0), 0.3);
            // The second stretch changes pitch and level without a pause, so the sustained unit
            // keeps reading its marks and loop under new conditions.
            renderInto(out, *r, sungFrame(230.0f, 0, 0.8f, 0.1f), 0.3);
            r->triggerNoise(NoiseUnit::Breath, 1.0f, 1.0f, 100.0f, 3);
            // The follow voices have to be sent to zero, since they sound independently of the
            // note and would keep the renderer from falling idle.
            r->followNoise(0.0f, 0.0f);
            renderInto(out, *r, quiet(), 1.5);
            EXPECT_TRUE(allFinite(out)) << c.name;
            // Idle also proves that no voice or grain is stuck: one that never ends because of a
            // bad length would hold the renderer awake past the 1.5 s.
            EXPECT_TRUE(r->isIdle()) << c.name << ": the renderer must fall idle after the note";
            for (const auto& g : r->grains)
                EXPECT_FALSE(g.active) << c.name;
        }
    }
}

TEST(UnitRenderer, FollowVoicesHissWithTheLeadAndFadeAway) {
    auto r = boundRenderer(&tenor());
    r->followNoise(1.0f, 0.0f);
    EXPECT_EQ(r->followIdentity, &tenor());
    EXPECT_FALSE(r->isIdle());
    // 0.3 s are 14400 samples. Measuring from 4800 skips the fade-in and still leaves the 8192
    // points the spectrum needs.
    auto out = renderHeld(*r, quiet(), 0.3);
    EXPECT_GT(rms(out, 4800), 1e-3);
    EXPECT_GT(spectralCentroid(out, 4800), 5000.0);

    // Targets are limited to the range 0 to 2, so 5 becomes 2 and -1 becomes 0.
    r->followNoise(5.0f, -1.0f);
    EXPECT_FLOAT_EQ(r->followVoices[0].target, 2.0f);
    EXPECT_FLOAT_EQ(r->followVoices[1].target, 0.0f);

    r->followNoise(0.0f, 0.0f);
    out = renderHeld(*r, quiet(), 0.6);
    EXPECT_TRUE(r->isIdle());
    EXPECT_EQ(out.back(), 0.0f);
}

TEST(UnitRenderer, FollowVoicesPlayARecordedHissLoop) {
    SourceIdentity id = tenor();
    id.sampled = true;
    id.units.add(noiseUnit(1, noiseSample(0.5, 8, true)));
    auto r = boundRenderer(&id);
    r->followNoise(1.0f, 0.0f);
    ASSERT_NE(r->followVoices[0].sample, nullptr);
    EXPECT_EQ(r->followVoices[1].sample, nullptr) << "no SH recording: synthetic hush";
    const auto out = renderHeld(*r, quiet(), 2.0); // longer than the recording: it plays back and forth
    EXPECT_TRUE(allFinite(out));
    // Measured from 1.5 s on, three times the length of the recording. Playback that stopped at
    // its end would be silent here.
    EXPECT_GT(rms(out, 48000 * 3 / 2), 0.02);

    // A new identity prepares the follow voices again.
    r->setIdentity(&tenor());
    // The follow voices are prepared on this call. Without a fresh preparation, voice 0 would keep
    // pointing into the recording of the earlier singer.
    r->followNoise(1.0f, 0.0f);
    EXPECT_EQ(r->followIdentity, &tenor());
    EXPECT_EQ(r->followVoices[0].sample, nullptr);
}

// Slots, grains and the unit cache point into the old identity's units and would dangle once it is
// gone, so setIdentity must clear them all. The noise state holds no such pointer and runs on.
TEST(UnitRenderer, SetIdentityClearsTheSampledStateButKeepsTheRandomStates) {
    const SourceIdentity id = sampledSinger(tenor(), {0}, 200.0f, 0.6);
    auto r = boundRenderer(&id);
    renderHeld(*r, sungFrame(200.0f, 0), 0.1);
    ASSERT_NE(r->currentUnit, nullptr);
    const std::uint32_t noise = r->noiseState.state;
    r->setIdentity(&tenor());
    EXPECT_EQ(r->currentUnit, nullptr);
    for (const auto& s : r->unitSlots)
        EXPECT_EQ(s.unit, nullptr);
    for (const auto& g : r->grains)
        EXPECT_FALSE(g.active);
    for (const auto* u : r->unitCache)
        EXPECT_EQ(u, nullptr);
    EXPECT_EQ(r->noiseState.state, noise);
}

TEST(UnitRenderer, RendersWithoutAllocating) {
    SourceIdentity sampled = sampledSinger(tenor(), {0, 7}, 200.0f);
    sampled.units.add(noiseUnit(1, noiseSample(0.4, 2, true)));
    sampled.units.add(noiseUnit(6, noiseSample(0.05, 3, false)));
    // The plain tenor runs the parametric voice and the sampled singer the unit slots, grains and
    // recorded noises, so both paths are held to the rule.
    for (const SourceIdentity* id : {&tenor(), static_cast<const SourceIdentity*>(&sampled)}) {
        auto r = boundRenderer(id);
        std::vector<float> out(48000);
        // Created after the renderer and the output buffer, whose allocations are allowed.
        // Everything from here to the check must take no memory, including reset and setIdentity.
        AllocationCounter counter;
        r->followNoise(0.5f, 0.2f);
        r->triggerNoise(NoiseUnit::BurstTD, 1.0f, 1.0f, -1.0f, 4);
        for (std::size_t i = 0; i + 64 <= out.size(); i += 64) {
            // The pitch climbs from 200 to about 295 Hz and drops back every 9600 samples, and the
            // vowel changes at 24000. Grain spacing and the unit crossfade are thus exercised
            // while allocations are counted.
            VoiceFrame f = sungFrame(200.0f + static_cast<float>(i % 9600) * 0.01f, i < 24000 ? 0 : 7);
            if (i == 12000)
                r->triggerNoise(NoiseUnit::Hiss, 1.0f, 1.0f, -1.0f, 5);
            if (i == 20000)
                r->releaseNoise();
            r->render(out.data() + i, 64, f);
        }
        r->reset(3);
        r->setIdentity(id);
        EXPECT_EQ(counter.count(), 0u) << id->name;
    }
}

} // namespace

/*
 * Builds spectral corrections for a voice and applies them to its audio. Three functions each
 * return a band-by-frame grid of log-amplitude differences: toward another voice's envelope,
 * toward a profile, or toward the voice's own envelope with its formants moved.
 * applyEnvelopeInPlace then takes such a grid through windowed transforms, turning it into bin
 * gains, optionally altering phase and guarding high notes, and overlap-adding the result over the
 * input. The guard carries its averages from frame to frame, so frames must be processed in order.
 */
#include "studio/VoiceShaping.h"

#include "studio/SpectrumFft.h"
#include "analysis/PitchMath.h"
#include "analysis/Random.h"
#include "studio/MelSpectrum.h"
#include "studio/Resample.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstddef>
#include <iterator>

namespace quillmora::studio {

namespace {

// Pi rounded to single precision and held as a double; the exact value would slightly change the
// phases and the guard's weights.
constexpr double kPiFloat = 3.1415927410125732;
constexpr double kPhaseStepHz = 200.0;
constexpr float kGuardLowestHz = 280.0f;
constexpr int kGuardHarmonics = 8;
constexpr double kSilentDb = -180.0; // 20 log10(1e-9)

std::size_t at(int band, std::size_t frames, std::size_t frame) {
    // Grids are stored band by band, so all frames of one band are contiguous. The second argument
    // must be the grid's real row length, which can exceed the number of frames in use.
    return static_cast<std::size_t>(band) * frames + frame;
}

float clampCorrection(float v) { return std::clamp(v, -kCorrectionLimit, kCorrectionLimit); }

// Index outside 0..F-1 reflected with the edge value repeated, then limited to the row.
std::size_t reflectIndex(std::int64_t j, std::int64_t frames) {
    if (j < 0)
        j = -j - 1;
    if (j >= frames)
        j = 2 * frames - 1 - j;
    // For 4 frames, -1 and -2 map to 0 and 1, while 4 and 5 map to 3 and 2. In a one-frame row a
    // single reflection can still miss, as 2 gives -1, and the clamp brings it back to 0.
    return static_cast<std::size_t>(std::clamp<std::int64_t>(j, 0, frames - 1));
}

// clamp(A - B) averaged over five frames per band.
std::vector<float> smoothedDifference(const std::vector<float>& a, const std::vector<float>& b, int frames) {
    const auto count = static_cast<std::size_t>(frames);
    std::vector<float> d(static_cast<std::size_t>(kMelBands) * count);
    // Clamping comes before averaging, so one extreme frame can move the mean by no more than a
    // fifth of the limit.
    for (std::size_t i = 0; i < d.size(); ++i)
        d[i] = clampCorrection(a[i] - b[i]);
    std::vector<float> out(d.size());
    for (int band = 0; band < kMelBands; ++band) {
        const float* row = d.data() + at(band, count, 0);
        for (std::int64_t j = 0; j < frames; ++j) {
            float s = row[reflectIndex(j - 2, frames)];
            s += row[reflectIndex(j - 1, frames)];
            s += row[reflectIndex(j, frames)];
            s += row[reflectIndex(j + 1, frames)];
            s += row[reflectIndex(j + 2, frames)];
            out[at(band, count, static_cast<std::size_t>(j))] = s / 5.0f;
        }
    }
    return out;
}

bool holdsFrames(const std::vector<float>& m, int frames) {
    // Dividing the size avoids multiplying the frame count, and it accepts grids whose rows are
    // longer than needed.
    return frames >= 1 && m.size() / kMelBands >= static_cast<std::size_t>(frames);
}

// Band r and blend u such that frequency f lies (1 - u) at centre(r) and u at centre(r + 1).
struct BandPoint {
    int band = 0;
    float blend = 0.0f;
};

int bandBelow(const MelBank& bank, double f) {
    // Finds the first band whose upper neighbour's centre reaches f. Anything below the first
    // centre also gives band 0, and anything above the last centre gives the last band, so callers
    // settle the blend at both ends themselves.
    for (int r = 0; r < kMelBands - 1; ++r)
        if (f <= bank.centre(r + 1))
            return r;
    return kMelBands - 1;
}

float smoothstep(float s) { return (3.0f - 2.0f * s) * s * s; }

double toDb(double magnitude) { return 20.0 * std::log10(magnitude + 1e-9); }

float pitchAt(const std::vector<float>& f0, std::size_t i) {
    const float v = f0[i];
    // An unusable pitch value counts as unvoiced instead of spreading through the guard's
    // averages.
    return std::isfinite(v) ? v : 0.0f;
}

// The phase curve: a Catmull-Rom spline through seeded control points every 200 Hz.
std::vector<float> phaseCurve(std::uint64_t seed, double rate) {
    // At 44100 Hz this is ceil(110.25) = 111, giving 114 control points. The highest bin filled
    // below lies near x = 110.1 and reads up to point 112, which is inside the array.
    const int m = static_cast<int>(std::ceil(0.5 * rate / kPhaseStepHz));
    std::vector<double> p(static_cast<std::size_t>(m) + 3, 0.0);
    std::uint64_t s = seed ^ (0x06d4cf77cfc99b31ull + (seed << 6) + (seed >> 2));
    s = splitmix(s);
    s = splitmix(s);
    // A xorshift generator stuck at state zero would stay there, so one bit is forced on. The same
    // seed and rate give the same curve.
    s |= 1;
    Xorshift64Star rng(s);
    for (std::size_t k = 1; k < p.size(); ++k)
        p[k] = (2.0 * static_cast<double>(rng.next()) - 1.0) * kPiFloat;
    auto point = [&](std::int64_t k) { return p[static_cast<std::size_t>(std::clamp<std::int64_t>(k, 0, m + 2))]; };
    std::vector<float> phi(kMelBins, 0.0f);
    // The first and last bins keep phase 0: in the spectrum of a real signal they have no mirrored
    // partner, so turning them would leave an imaginary part.
    for (int j = 1; j < kMelBins - 1; ++j) {
        const double x = j * rate / kMelFftSize / kPhaseStepHz;
        const double kf = std::floor(x);
        const double d = x - kf;
        const auto k = static_cast<std::int64_t>(kf);
        const double a = point(k - 1), b = point(k), c = point(k + 1), e = point(k + 2);
        phi[static_cast<std::size_t>(j)] = static_cast<float>(
            0.5 * ((-a + 3.0 * b - 3.0 * c + e) * d * d * d + (2.0 * a - 5.0 * b + 4.0 * c - e) * d * d +
                   (c - a) * d + 2.0 * b));
    }
    return phi;
}

// Targets of the high-note guard for a note (fractional MIDI) and contemporary weight c.
struct GuardTargets {
    float h1h2 = 0.0f;
    float fall = 0.0f;
};

GuardTargets guardTargets(float note, float c) {
    float h0, h1, f0, f1;
    // The two branches meet at note 72, where both give 5.1, 4.8, -12.5 and -7.6, so a glide
    // across it causes no jump. Targets stay constant below 66 and above 78. For note 69 and c =
    // 0.5, q is 0.5 and the result is 4.55 dB and -10.15 dB per octave.
    if (note < 72.0f) {
        const float q = std::clamp((note - 66.0f) / 6.0f, 0.0f, 1.0f);
        h0 = 5.1f;
        h1 = 3.2f + 1.6f * q;
        f0 = -11.2f - 1.3f * q;
        f1 = -9.3f + 1.7f * q;
    } else {
        const float q = std::clamp((note - 72.0f) / 6.0f, 0.0f, 1.0f);
        h0 = 5.1f + 0.9f * q;
        h1 = 4.8f + 0.2f * q;
        f0 = -12.5f - 5.6f * q;
        f1 = -7.6f - 4.5f * q;
    }
    return {h0 + (h1 - h0) * c, f0 + (f1 - f0) * c};
}

// The guard's state through one call.
struct Guard {
    float kLift = 0.0f, kRun = 0.0f;
    float contemporary = 0.0f;
    float pitch = 0.0f; // last analysed pitch
    bool running = false;
    float runH1H2 = 0.0f, runFall = 0.0f;
    float lift = 0.0f, fall = 0.0f; // smoothed amounts
    HighNoteStats* stats = nullptr;

    // Judges one frame (magnitudes after the correction) and returns its two targets.
    GuardTargets judge(float p, const float* gains, const float* magnitudeX, double rate) {
        const double binHz = rate / kMelFftSize;
        const float note = fractionalMidi(p);
        // The guard fades in with the note: weight 0 up to 62, 0.5 at 64.5 and 1 from 67.
        const float w = smoothstep(std::clamp((note - 62.0f) / 5.0f, 0.0f, 1.0f));
        auto level = [&](int j) { return static_cast<double>(gains[j]) * magnitudeX[j]; };
        std::array<double, kGuardHarmonics> h{};
        int harmonics = 0;
        for (int k = 1; k <= kGuardHarmonics; ++k) {
            // Harmonic k is the strongest bin within a quarter of the pitch on either side. At
            // 44100 Hz and 440 Hz a bin is about 21.5 Hz wide, so the first harmonic is sought in
            // bins 16 to 25. The limits are tested as doubles, before the conversion to int.
            const double top = (k + 0.25) * p;
            const double hiBin = std::floor(top / binHz);
            if (hiBin > 1023.0 || top > 0.45 * rate)
                break;
            const int hi = static_cast<int>(hiBin);
            const int lo = std::max(1, static_cast<int>(std::ceil((k - 0.25) * p / binHz)));
            if (lo > hi) {
                h[static_cast<std::size_t>(k - 1)] = kSilentDb;
            } else {
                double peak = 0.0;
                for (int j = lo; j <= hi; ++j)
                    peak = std::max(peak, level(j));
                h[static_cast<std::size_t>(k - 1)] = toDb(peak);
            }
            harmonics = k;
        }
        // Too few harmonics for a slope, or a note too low. Returning zeros leaves the running
        // averages alone and lets the caller's smoothed amounts fade out.
        if (harmonics < 5 || !(w > 0.0f))
            return {};
        const long trough = std::lround(1.5 * p / binHz);
        const double t = trough >= 1 && trough <= kMelBins - 1 ? toDb(level(static_cast<int>(trough))) : 0.0;
        const double highest = *std::max_element(h.begin(), h.begin() + harmonics);
        // The frame must look like a clear note: one of the first two harmonics stands 15 dB above
        // the gap between them, and the fundamental is within 30 dB of the strongest harmonic. The
        // negated comparisons also turn away values that are not numbers.
        if (!(h[0] - t >= 15.0 || h[1] - t >= 15.0) || !(h[0] > highest - 30.0))
            return {};
        const double measuredH1H2 = h[0] - h[1];
        double sx = 0.0, sy = 0.0, sxy = 0.0, sxx = 0.0;
        for (int k = 1; k <= harmonics; ++k) {
            const double x = std::log2(static_cast<double>(k));
            const double y = h[static_cast<std::size_t>(k - 1)];
            sx += x;
            sy += y;
            sxy += x * y;
            sxx += x * x;
        }
        // Least-squares slope of level against log2 of the harmonic number, so the unit is dB per
        // octave. Harmonics that drop 12 dB with every doubling give -12.
        const double measuredFall = (harmonics * sxy - sx * sy) / std::max(harmonics * sxx - sx * sx, 1e-9);
        const auto vH1H2 = static_cast<float>(std::clamp(measuredH1H2, -20.0, 25.0));
        const auto vFall = static_cast<float>(std::clamp(measuredFall, -30.0, 5.0));
        // The first accepted frame sets the averages directly; starting from zero would bias the
        // first second or so of the note.
        if (!running) {
            runH1H2 = vH1H2;
            runFall = vFall;
            running = true;
        } else {
            runH1H2 += (vH1H2 - runH1H2) * (1.0f - kRun);
            runFall += (vFall - runFall) * (1.0f - kRun);
        }
        const GuardTargets target = guardTargets(note, contemporary);
        // Steepening by this many dB per octave also lowers the second harmonic by the same amount
        // against the first, which is why it is counted as already gained in the shortfall. With
        // runFall -7 and a target of -11, it is -7 - (-9) = 2.
        const float extraFall = std::clamp(runFall - (target.fall + 2.0f), 0.0f, 5.0f);
        const float shortfall = target.h1h2 - (runH1H2 + extraFall);
        // Nothing happens up to a shortfall of 2 dB, a shortfall of 3 gives 2, and from 4 the
        // whole shortfall is lifted, up to 12 dB. The ramp avoids a sudden onset.
        const float lift = std::min(std::clamp(2.0f * (shortfall - 2.0f), 0.0f, std::max(shortfall, 0.0f)), 12.0f);
        if (stats != nullptr) {
            // These are totals over the judged frames, so a reader has to divide by frames to get
            // averages.
            stats->frames += 1;
            if (lift * w > 0.05f || extraFall * w > 0.05f)
                stats->corrected += 1;
            stats->extraFall += extraFall * w;
            stats->lift += lift * w;
            stats->measuredH1H2 += measuredH1H2;
            stats->measuredFall += measuredFall;
            stats->runH1H2 += runH1H2;
            stats->runFall += runFall;
            stats->target += target.h1h2;
        }
        return {lift * w, extraFall * w};
    }

    // Lifts the fundamental's region and steepens the upper harmonics by the smoothed amounts, keeping the
    // frame's energy.
    void reshape(float* gains, const float* magnitudeX, double rate) const {
        const double binHz = rate / kMelFftSize;
        double before = 0.0, after = 0.0;
        // Bin 0 is left out of the sums, but the final scaling does include it.
        for (int j = 1; j < kMelBins; ++j) {
            const double h = j * binHz / pitch;
            double w;
            // The lift weight rises from 0 at 0.4 times the pitch to 1 at 0.6, holds to 1.3, and
            // falls through 0.5 at 1.55 to 0 at 1.8. The second harmonic therefore gets no lift.
            if (h < 0.6)
                w = smoothstep(std::clamp(static_cast<float>((h - 0.4) / 0.2), 0.0f, 1.0f));
            else if (h <= 1.3)
                w = 1.0;
            else if (h < 1.8)
                w = 0.5 + 0.5 * std::cos(2.0 * kPiFloat * (h - 1.3));
            else
                w = 0.0;
            // This is a power ratio, hence the division by 10 here and the square root for the
            // gain. Limiting h to at least 1 keeps the tilt from boosting what lies below the
            // fundamental.
            const double s = std::pow(10.0, (w * lift - std::log2(std::max(1.0, h)) * fall) / 10.0);
            const double e = static_cast<double>(magnitudeX[j]) * magnitudeX[j] * gains[j] * gains[j];
            before += e;
            after += s * e;
            gains[j] = static_cast<float>(gains[j] * std::sqrt(s));
        }
        // Scaling by the root of the energy ratio restores the frame's level. A practically silent
        // frame is skipped, since the ratio would mean nothing there.
        if (after > 1e-20) {
            const auto keep = static_cast<float>(std::sqrt(before / after));
            for (int j = 0; j < kMelBins; ++j)
                gains[j] *= keep;
        }
    }
};

} // namespace

std::vector<float> envelopeCorrection(const std::vector<float>& melA, const std::vector<float>& melB,
                                      const std::vector<float>& f0, int frames) {
    if (!holdsFrames(melA, frames) || !holdsFrames(melB, frames))
        return {};
    // The result is A minus B, so it is meant to be applied to the voice that melB came from. Both
    // envelopes use the same pitch track.
    return smoothedDifference(spectralEnvelope(melA, f0, frames), spectralEnvelope(melB, f0, frames), frames);
}

std::vector<float> profileCorrection(const std::vector<float>& target, const std::vector<float>& mel,
                                     const std::vector<float>& f0, int frames) {
    if (!holdsFrames(target, frames) || !holdsFrames(mel, frames))
        return {};
    // A target longer than 128 x F is read with its own row length, so its bands line up with the mel's.
    const std::size_t count = static_cast<std::size_t>(frames);
    const std::size_t rowLength = target.size() / kMelBands;
    std::vector<float> a(static_cast<std::size_t>(kMelBands) * count);
    const std::vector<float> own = spectralEnvelope(mel, f0, frames);
    // Where the profile measured nothing it has nothing to say, so it must not pull the band toward silence.
    // Such a band takes the power change of the measured bands over the whole voice instead: the level
    // matching after the re-synthesis then gives back what the voice sings there at its own level against the
    // rest of the voice. The change is weighed on the voice's own mel power, each band by its width, as the
    // re-synthesis makes it: the smoothed envelope counted band by band gives the narrow low bands of a high
    // voice far more than their share, and misjudged the change by several dB.
    double measured = 0.0, corrected = 0.0;
    const std::size_t melRow = mel.size() / kMelBands;
    const MelBank& bank = melBank();
    for (int b = 0; b < kMelBands; ++b)
        for (std::size_t i = 0; i < count; ++i) {
            const float v = target[at(b, rowLength, i)];
            if (unmeasuredBand(v))
                continue;
            const double power = bank.spacing[static_cast<std::size_t>(b)] * std::exp(2.0 * mel[at(b, melRow, i)]);
            // Limited in the same way as the final difference, so that the estimated power change
            // matches what will be applied, apart from the five-frame smoothing.
            const double d = std::clamp(v - own[at(b, count, i)], -kCorrectionLimit, kCorrectionLimit);
            measured += power;
            corrected += power * std::exp(2.0 * d);
        }
    // Half the log of a power ratio is a log amplitude: if the corrected power is four times the
    // measured, this is 0.69, a factor of 2. With no measured band at all it is 0 and the voice
    // stays as it is.
    const auto overall = static_cast<float>(measured > 0.0 ? 0.5 * std::log(corrected / measured) : 0.0);
    for (int b = 0; b < kMelBands; ++b)
        for (std::size_t i = 0; i < count; ++i) {
            const float v = target[at(b, rowLength, i)];
            // Adding the voice's own envelope here cancels in the subtraction below, leaving
            // exactly the overall change for such a band, within the limit.
            a[at(b, count, i)] = unmeasuredBand(v) ? own[at(b, count, i)] + overall : v;
        }
    return smoothedDifference(a, own, frames);
}

std::vector<float> formantShift(const std::vector<float>& audio, const std::vector<float>& f0, int frames,
                                float ratio) {
    if (frames < 1)
        return {};
    const auto count = static_cast<std::size_t>(frames);
    std::vector<float> out(static_cast<std::size_t>(kMelBands) * count, 0.0f);
    int c = 0;
    const std::vector<float> mel = melSpectrum(audio, c);
    // Unusable input returns the zero grid, which means no change, and still has the size the
    // caller asked for.
    if (c == 0 || f0.empty() || !std::isfinite(ratio) || !(ratio > 0.0f))
        return out;
    // The pitch track fitted to the mel frames: cut, or extended by its last value.
    std::vector<float> track(f0.begin(), f0.begin() + std::min<std::ptrdiff_t>(std::ssize(f0), c));
    track.resize(static_cast<std::size_t>(c), track.back());
    const std::vector<float> env = spectralEnvelope(mel, track, c);
    const auto melFrames = static_cast<std::size_t>(c);
    const MelBank& bank = melBank();
    for (int i = 0; i < kMelBands; ++i) {
        // Each band takes the envelope found at its centre divided by the ratio. With a ratio of
        // 1.2, a band centred at 1200 Hz reads 1000 Hz, so formants move up; a ratio of 1 gives
        // zero everywhere.
        const double o = bank.centre(i) / ratio;
        const int r = bandBelow(bank, o);
        float u = 0.0f;
        if (!(o <= bank.centre(r)) && r != kMelBands - 1)
            u = static_cast<float>(std::min((o - bank.centre(r)) / (bank.centre(r + 1) - bank.centre(r)), 1.0));
        const int r1 = std::min(r + 1, kMelBands - 1);
        for (std::size_t l = 0; l < count; ++l) {
            // Frames past the end of the analysed audio repeat its last frame.
            const std::size_t m = std::min(l, melFrames - 1);
            out[at(i, count, l)] = clampCorrection((1.0f - u) * env[at(r, melFrames, m)] +
                                                   u * env[at(r1, melFrames, m)] - env[at(i, melFrames, m)]);
        }
    }
    return out;
}

void applyEnvelopeInPlace(std::vector<float>& audio, double rate, const std::vector<float>& correction, int frames,
                          const VoiceShaping& shaping) {
    // On unusable input the audio is left untouched.
    if (frames < 1 || audio.empty() || !holdsFrames(correction, frames) || !usableResampleRate(rate))
        return;
    const auto count = static_cast<std::size_t>(frames);
    const std::size_t rowLength = correction.size() / kMelBands;
    const auto n = static_cast<std::int64_t>(audio.size());
    const MelBank& bank = melBank();
    const std::vector<float>& hann = hann2048();

    // Bin-to-band map.
    std::vector<BandPoint> map(kMelBins);
    for (int j = 0; j < kMelBins; ++j) {
        const double f = j * rate / kMelFftSize;
        BandPoint& bp = map[static_cast<std::size_t>(j)];
        // The map depends on the rate alone, so it is built once for all frames. Bins below the
        // first centre take band 0's value and bins above the last centre take the last band's.
        bp.band = f > bank.centre(kMelBands - 1) ? kMelBands - 1 : bandBelow(bank, f);
        if (f <= bank.centre(bp.band))
            bp.blend = 0.0f;
        else if (bp.band == kMelBands - 1 || f >= bank.centre(bp.band + 1))
            bp.blend = 1.0f;
        else
            bp.blend = static_cast<float>((f - bank.centre(bp.band)) /
                                          (bank.centre(bp.band + 1) - bank.centre(bp.band)));
    }

    std::vector<float> cosPhi, sinPhi;
    if (shaping.phaseSeed != 0) {
        const std::vector<float> phi = phaseCurve(shaping.phaseSeed, rate);
        cosPhi.resize(kMelBins);
        sinPhi.resize(kMelBins);
        for (int j = 0; j < kMelBins; ++j) {
            cosPhi[static_cast<std::size_t>(j)] = std::cos(phi[static_cast<std::size_t>(j)]);
            sinPhi[static_cast<std::size_t>(j)] = std::sin(phi[static_cast<std::size_t>(j)]);
        }
    }

    // A pitch track shorter than the correction turns the guard off, because both are read with
    // the same frame indices.
    const bool guarded = shaping.guard && shaping.f0 != nullptr && count <= shaping.f0->size();
    const auto tau = static_cast<float>(kMelHop / rate);
    Guard guard;
    // The amounts follow with a time constant of 0.15 s and the measured averages with 1 s. At
    // 44100 Hz a hop lasts about 11.6 ms, giving factors near 0.926 and 0.988.
    guard.kLift = std::exp(-tau / 0.15f);
    guard.kRun = std::exp(-tau);
    guard.contemporary = std::isfinite(shaping.contemporary) ? std::clamp(shaping.contemporary, 0.0f, 1.0f) : 0.0f;
    guard.stats = shaping.stats;

    const SpectrumFft fft(kMelFftOrder);
    // Frame f reads and adds into samples f x 512 - 1024 .. f x 512 + 1023. Once it is added, no later frame
    // reads or adds below f x 512 - 512, so those samples are finished and written over the audio there; the
    // sums wait in a ring until then, each added frame by frame as into a whole buffer (the same bits).
    constexpr std::int64_t kRing = 4096, kRingMask = kRing - 1;
    std::vector<float> sums(static_cast<std::size_t>(kRing), 0.0f);
    std::int64_t finished = 0; // samples below this are written back
    const std::int64_t lastFrame = n / kMelHop;
    // The window's overlap at each sample, summed frame by frame in the order the frames were added.
    const auto finishBelow = [&](std::int64_t end) {
        for (std::int64_t i = finished; i < std::min(end, n); ++i) {
            // Frame 0 starts 1024 samples before the audio, hence the offset. Sample 0 is covered
            // by frames 0, 1 and 2 at window positions 1024, 512 and 0. The test on k drops a
            // frame that ends exactly at the sample.
            const std::int64_t p = i + 1024;
            float w = 0.0f;
            for (std::int64_t f = std::max<std::int64_t>(0, (p - kMelFftSize) / kMelHop);
                 f <= std::min(lastFrame, p / kMelHop); ++f) {
                const std::int64_t k = p - f * kMelHop;
                if (k >= 0 && k < kMelFftSize) {
                    const float h = hann[static_cast<std::size_t>(k)];
                    w += h * h;
                }
            }
            float& y = sums[static_cast<std::size_t>(i & kRingMask)];
            // Dividing by the summed squared window undoes the windowing on both analysis and
            // synthesis; where hardly any window reaches, the output is 0 rather than a huge
            // quotient.
            audio[static_cast<std::size_t>(i)] = w > 1e-8f ? y / w : 0.0f;
            // The slot serves another sample 4096 positions later, so it must start from zero.
            y = 0.0f;
        }
        finished = std::max(finished, std::min(end, n));
    };
    std::vector<float> re(kMelFftSize), im(kMelFftSize), gains(kMelBins), magnitudeX(kMelBins);
    std::vector<float> column(kMelBands);
    for (std::int64_t f = 0; f <= lastFrame; ++f) {
        // Converts the frame's centre to a position in correction frames, which lie half a hop
        // later. When the rate equals kMelRate this is f - 0.5: frame 1 blends rows 0 and 1
        // equally, and frame 0 falls before the first row and uses that row alone.
        const double x = ((static_cast<double>(f) * kMelHop / rate) * kMelRate - 256.0) / kMelHop;
        const double fx = std::floor(x);
        const auto c = static_cast<std::size_t>(std::clamp(fx, 0.0, static_cast<double>(frames - 1)));
        const std::size_t c1 = std::min(c + 1, count - 1);
        const auto t = static_cast<float>(x > 0.0 && x < static_cast<double>(frames - 1) ? x - fx : 0.0);
        for (int b = 0; b < kMelBands; ++b)
            column[static_cast<std::size_t>(b)] =
                (1.0f - t) * correction[at(b, rowLength, c)] + t * correction[at(b, rowLength, c1)];
        for (int j = 0; j < kMelBins; ++j) {
            const BandPoint& bp = map[static_cast<std::size_t>(j)];
            const float g = bp.band < kMelBands - 1
                                ? (1.0f - bp.blend) * column[static_cast<std::size_t>(bp.band)] +
                                      bp.blend * column[static_cast<std::size_t>(bp.band) + 1]
                                : column[kMelBands - 1];
            // Blending was done on logs, so the gains change geometrically between bands and
            // frames.
            gains[static_cast<std::size_t>(j)] = std::exp(g);
        }
        const std::int64_t start = f * kMelHop - 1024;
        for (int k = 0; k < kMelFftSize; ++k) {
            const std::int64_t s = start + k;
            const float v = s >= 0 && s < n ? audio[static_cast<std::size_t>(s)] : 0.0f;
            // A single NaN or infinity would spread to every bin of the frame, so it is replaced
            // by silence.
            re[static_cast<std::size_t>(k)] = (std::isfinite(v) ? v : 0.0f) * hann[static_cast<std::size_t>(k)];
            im[static_cast<std::size_t>(k)] = 0.0f;
        }
        fft.forward(re.data(), im.data());

        if (guarded) {
            for (int j = 0; j < kMelBins; ++j)
                magnitudeX[static_cast<std::size_t>(j)] =
                    std::hypot(re[static_cast<std::size_t>(j)], im[static_cast<std::size_t>(j)]);
            const float p0 = pitchAt(*shaping.f0, c), p1 = pitchAt(*shaping.f0, c1);
            // Between two voiced frames the pitch is interpolated; otherwise the nearer frame
            // decides. Blending 400 Hz with an unvoiced 0 at t = 0.25 would invent a pitch of 300
            // Hz.
            const float p = p0 > 0.0f && p1 > 0.0f ? (1.0f - t) * p0 + t * p1 : (t < 0.5f ? p0 : p1);
            GuardTargets target;
            if (p > kGuardLowestHz) {
                guard.pitch = p;
                target = guard.judge(p, gains.data(), magnitudeX.data(), rate);
            }
            // This runs for unvoiced and low frames too, with zero targets, so a correction fades
            // instead of stopping abruptly. During the fade reshape uses the last pitch that was
            // analysed.
            guard.lift += (target.h1h2 - guard.lift) * (1.0f - guard.kLift);
            guard.fall += (target.fall - guard.fall) * (1.0f - guard.kLift);
            if ((guard.lift > 0.01f || guard.fall > 0.01f) && guard.pitch > 0.0f)
                guard.reshape(gains.data(), magnitudeX.data(), rate);
        }

        for (int j = 0; j < kMelBins; ++j) {
            const auto u = static_cast<std::size_t>(j);
            float yr = re[u] * gains[u], yi = im[u] * gains[u];
            if (!cosPhi.empty()) {
                const float r = yr * cosPhi[u] - yi * sinPhi[u];
                yi = yr * sinPhi[u] + yi * cosPhi[u];
                yr = r;
            }
            // Conjugated for the inverse transform; the mirrored half makes the output real.
            re[u] = yr;
            im[u] = -yi;
            if (j > 0 && j < kMelBins - 1) {
                re[static_cast<std::size_t>(kMelFftSize - j)] = yr;
                im[static_cast<std::size_t>(kMelFftSize - j)] = yi;
            }
        }
        // A forward transform of the conjugated spectrum equals the inverse one times the length,
        // which is why the sums below divide by kMelFftSize.
        fft.forward(re.data(), im.data());
        // Crops the frame to the audio, which also keeps the ring index from going negative: frame
        // 0 starts adding at window position 1024.
        const std::int64_t first = std::max<std::int64_t>(0, 1024 - f * kMelHop);
        const std::int64_t last = std::min<std::int64_t>(kMelFftSize, n + 1024 - f * kMelHop);
        for (std::int64_t k = first; k < last; ++k)
            sums[static_cast<std::size_t>((f * kMelHop - 1024 + k) & kRingMask)] +=
                re[static_cast<std::size_t>(k)] / kMelFftSize * hann[static_cast<std::size_t>(k)];
        // The next frame starts reading exactly here, so overwriting the audio below this point
        // cannot feed processed samples back in. For the first two frames nothing is finished yet.
        finishBelow(f * kMelHop - 512);
    }
    // Writes the tail, which no further frame will touch.
    finishBelow(n);
}

std::vector<float> applyEnvelope(const std::vector<float>& audio, double rate, const std::vector<float>& correction,
                                 int frames, const VoiceShaping& shaping) {
    std::vector<float> out = audio;
    applyEnvelopeInPlace(out, rate, correction, frames, shaping);
    return out;
}

} // namespace quillmora::studio

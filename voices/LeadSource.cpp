/*
 * Turns incoming lead audio and pitch frames into a growing list of pitch marks. The two arrive
 * separately through pushAudio and pushFrame, each into a ring addressed by an ever-growing number
 * masked to a power of two. update then walks forward from the last mark until audio or frames run
 * out. placeMark builds on what update and earlier marks left behind: the last position, period,
 * voicing and measured spacing. It asks frameAt for the pitch at a position and phaseOffset for
 * where the energy sits. prepare must run first, since pushes and update return at once while the
 * buffers are empty.
 */
#include "voices/LeadSource.h"

#include "analysis/PitchMath.h"
#include "analysis/PitchTracker.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quillmora {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
// Bounds the work of one update call; marks beyond it are left for the next call.
constexpr int kMaxMarksPerUpdate = 16384;
constexpr int kMaxFrameGap = 17; // gaps of 2..16 frames are filled with the new frame

} // namespace

void LeadSource::prepare(double sampleRate, int hop) {
    sampleRate_ = usableAnalysisRate(sampleRate) ? sampleRate : 48000.0;
    hop_ = std::max(1, hop);
    unvoicedSpacing_ = std::max(1, static_cast<int>(0.005 * sampleRate_));
    // Per-hop factor for a fall of 0.5 dB per second, since 10^(-0.025 t) is -0.5 dB at t = 1 s.
    envelopeDecay_ = static_cast<float>(std::pow(10.0, -0.025 * hop_ / sampleRate_));
    histogramDecay_ = static_cast<float>(std::exp(-hop_ / (4.0 * sampleRate_)));
    // At 48 kHz and a hop of 192 this is ceil(12.5) = 13 frames, and the next line gives 25.
    jumpHoldFrames_ = static_cast<std::int32_t>(std::ceil(0.05 * sampleRate_ / hop_));
    forgetFrames_ = static_cast<std::int32_t>(0.1 * sampleRate_ / hop_);
    audio_.assign(kAudioLength, 0.0f);
    filtered_.assign(kAudioLength, 0.0f);
    frames_.assign(kFrameCount, Frame{});
    marks_.assign(kMarkCount, Mark{});
    // Room for every candidate placeMark tries, about 0.4 of a period plus rounding. A 50 Hz lead
    // at 48 kHz has a 960-sample period and needs about 386 entries; this gives 440. Lower pitches
    // have their search cut to fit.
    correlation_.assign(static_cast<std::size_t>(0.45 * sampleRate_ / 50.0) + 8, 0.0);
    (void)hannTable();
    // Comes last because reset clears the buffers sized above and starts lastPeriod_ from
    // unvoicedSpacing_.
    reset();
}

void LeadSource::reset() noexcept {
    std::fill(audio_.begin(), audio_.end(), 0.0f);
    std::fill(filtered_.begin(), filtered_.end(), 0.0f);
    std::fill(frames_.begin(), frames_.end(), Frame{});
    std::fill(marks_.begin(), marks_.end(), Mark{});
    total_ = 0;
    lastFrame_ = -1;
    markCount_ = 0;
    lowPassHz_ = 300.0f;
    designLowPass();
    for (auto& s : lowPass_)
        s.reset();
    lastMarkPos_ = 0.0;
    measuredPeriod_ = 0.0;
    lastPeriod_ = static_cast<float>(unvoicedSpacing_);
    lastVoiced_ = 0;
    envelope_ = 0.02f;
    peak_ = 0.0f;
    pitchRef_ = 0.0f;
    jumpFrames_ = 0;
    unvoicedFrames_ = 0;
    noteHistogram_.fill(0.0f);
    histogramTotal_ = 0.0f;
}

// The two Q values make the cascade a fourth-order Butterworth low-pass. Only coefficients change,
// so the filters can be retuned while audio runs through them.
void LeadSource::designLowPass() noexcept {
    const auto rate = static_cast<float>(sampleRate_);
    lowPass_[0].c = BiquadCoefs::lowPass(rate, lowPassHz_, 0.54f); // alpha = sin w / 1.08
    lowPass_[1].c = BiquadCoefs::lowPass(rate, lowPassHz_, 1.31f); // alpha = sin w / 2.62
}

void LeadSource::pushAudio(const float* samples, int count) noexcept {
    if (samples == nullptr || count <= 0 || audio_.empty())
        return;
    for (int i = 0; i < count; ++i) {
        float x = samples[i];
        // A NaN or infinity must be caught before the recursive low-pass, whose state would
        // otherwise carry it into every later sample.
        x = std::isfinite(x) ? std::clamp(x, -4.0f, 4.0f) : 0.0f;
        const auto at = static_cast<std::size_t>((total_ + i) & kAudioMask);
        audio_[at] = x;
        filtered_[at] = lowPass_[1].process(lowPass_[0].process(x));
    }
    total_ += count;
    for (auto& s : lowPass_)
        s.flush();
}

void LeadSource::pushFrame(std::int64_t frame, float f0, float clarity, float level, bool breath) noexcept {
    if (frame < 0 || frames_.empty())
        return;
    float p = std::isfinite(f0) && f0 > 0.0f && clarity > 0.0f ? f0 : 0.0f;
    if (p > 0.0f) {
        bool accept = true;
        if (pitchRef_ > 0.0f) {
            // Distance in octaves, the same up or down. With a reference of 220 Hz, 440 gives 1.0
            // and 660 gives 1.585, so both are doubted, while 330 gives 0.585 and is accepted at
            // once.
            const float r = std::fabs(std::log2(p / pitchRef_));
            // An octave or an octave and a fifth away is more likely a tracking error than a leap.
            if (std::fabs(r - 1.0f) <= 0.06f || std::fabs(r - 1.585f) <= 0.06f) {
                // The first jumpHoldFrames_ doubted frames in a row are replaced by the old pitch.
                // With a hold of 13, the fourteenth is believed and becomes the new reference. An
                // accepted or unvoiced frame restarts the count.
                const std::int32_t doubted = jumpFrames_++;
                if (doubted < jumpHoldFrames_) {
                    p = pitchRef_;
                    accept = false;
                }
            }
        }
        if (accept) {
            pitchRef_ = p;
            jumpFrames_ = 0;
        }
        unvoicedFrames_ = 0;
    } else {
        jumpFrames_ = 0;
        // A short gap keeps the reference, so an octave error just after a consonant is still
        // caught. Once more than forgetFrames_ unvoiced frames have passed in a row, the next note
        // may start anywhere.
        if (unvoicedFrames_++ >= forgetFrames_)
            pitchRef_ = 0.0f;
    }
    if (!std::isfinite(level))
        level = 0.0f;

    const Frame stored{p, clarity, level, static_cast<std::uint8_t>(breath ? 1 : 0)};
    frames_[static_cast<std::size_t>(frame & (kFrameCount - 1))] = stored;
    // If frame 13 follows frame 10, the gap is 3 and slots 11 and 12 receive copies of frame 13. A
    // late frame has a gap below 1; it is stored in its own slot without moving lastFrame_ back.
    const std::int64_t gap = frame - lastFrame_;
    if (gap > 1 && gap < kMaxFrameGap)
        for (std::int64_t k = lastFrame_ + 1; k < frame; ++k)
            frames_[static_cast<std::size_t>(k & (kFrameCount - 1))] = stored;
    lastFrame_ = std::max(lastFrame_, frame);

    float x;
    if (p > 0.0f) {
        const float target = std::clamp(1.4f * p, 90.0f, 1500.0f);
        // The 4 % dead band avoids a redesign for every small pitch wobble. From 300 Hz, a 220 Hz
        // lead asks for 308 and changes nothing, while 440 Hz asks for 616 and does.
        if (std::fabs(target - lowPassHz_) > 0.04f * lowPassHz_) {
            lowPassHz_ = target;
            designLowPass(); // states kept
        }
        for (auto& bin : noteHistogram_)
            bin *= histogramDecay_;
        // Decays and grows exactly like the bins, so it stays equal to their sum apart from
        // rounding; centreMidi relies on that.
        histogramTotal_ = histogramTotal_ * histogramDecay_ + 1.0f;
        const float midi = fractionalMidi(p);
        noteHistogram_[static_cast<std::size_t>(std::clamp(static_cast<int>(std::lround(midi)), 0, 127))] += 1.0f;
        peak_ = std::max(peak_, level);
        x = std::max(level, envelope_);
    } else {
        // Unvoiced sound counts double against the envelope, or tenfold until a voiced frame has
        // raised the peak. The floor below holds the envelope at a fifth of the loudest voiced
        // level since reset, and never under 0.004.
        x = std::max(level * (peak_ == 0.0f ? 10.0f : 2.0f), envelope_);
    }
    envelope_ = std::max({x * envelopeDecay_, 0.2f * peak_, 0.004f});
}

const LeadSource::Frame& LeadSource::frameNumber(std::int64_t k) const noexcept {
    if (lastFrame_ < 0)
        return none_;
    // Requests older than the ring holds get the oldest frame still there, and requests ahead get
    // the newest.
    k = std::clamp(k, std::max<std::int64_t>(0, lastFrame_ - (kFrameCount - 1)), lastFrame_);
    return frames_[static_cast<std::size_t>(k & (kFrameCount - 1))];
}

const LeadSource::Frame& LeadSource::frameAt(double samplePosition) const noexcept {
    if (lastFrame_ < 0 || !std::isfinite(samplePosition))
        return lastFrame_ < 0 ? none_ : frameNumber(lastFrame_);
    const double k = std::floor((samplePosition + 0.5 * hop_) / hop_);
    // Limited while still a double, because converting an out-of-range double to an integer is
    // undefined. With a hop of 192, position 300 gives floor(396 / 192) = 2.
    const double limited = std::clamp(k, -1.0, static_cast<double>(lastFrame_));
    return frameNumber(static_cast<std::int64_t>(limited));
}

float LeadSource::centreMidi() const noexcept {
    if (!(histogramTotal_ > 0.0f))
        return 60.0f;
    const float half = 0.5f * histogramTotal_;
    float run = 0.0f;
    for (int n = 0; n < 128; ++n) {
        run += noteHistogram_[static_cast<std::size_t>(n)];
        // The first note at which the running sum reaches half the weight is the median. A few
        // stray octave errors barely move it, unlike a mean.
        if (run >= half)
            return static_cast<float>(n);
    }
    return 60.0f;
}

// Treats one period as a full circle and averages the sample angles weighted by squared amplitude.
// Energy gathered a quarter period after the centre gives an angle of pi / 2 and so an offset of
// period / 4. The result stays within half a period either way, and silence gives 0.
double LeadSource::phaseOffset(double centre, double period) const noexcept {
    const auto first = static_cast<std::int64_t>(std::ceil(centre - 0.5 * period));
    const auto last = static_cast<std::int64_t>(std::floor(centre + 0.5 * period));
    const double step = kTwoPi / period;
    const double start = step * (static_cast<double>(first) - centre);
    // Unit vector rotated sample by sample instead of one cosine and sine per sample.
    double c = std::cos(start), s = std::sin(start);
    const double dc = std::cos(step), ds = std::sin(step);
    double sumC = 0.0, sumS = 0.0, weight = 0.0;
    for (std::int64_t j = first; j <= last; ++j) {
        const double x = at(j);
        const double w = x * x;
        sumC += w * c;
        sumS += w * s;
        weight += w;
        // Held in a temporary because the sine update on the next line still needs the old cosine.
        const double nc = c * dc - s * ds;
        s = s * dc + c * ds;
        c = nc;
    }
    if (!(weight > 1e-12))
        return 0.0;
    return std::atan2(sumS, sumC) * period / kTwoPi;
}

bool LeadSource::placeMark(std::int64_t newest, double reach, Mark& mark) noexcept {
    const double b = lastMarkPos_;
    const double expected = b + (lastVoiced_ ? static_cast<double>(lastPeriod_) : unvoicedSpacing_);
    // The frame covering the expected position has not arrived, so the mark waits for a later
    // update.
    if (expected > reach)
        return false;
    const Frame& frame = frameAt(expected);
    const auto a = static_cast<double>(newest);

    if (frame.f0 > 0.0f) {
        const double P = sampleRate_ / frame.f0;
        double q;
        if (lastVoiced_) {
            double L = b + P;
            // The last measured spacing refines the guess only if it is close to the frame's
            // pitch, so one bad mark cannot drag the next ones along.
            if (measuredPeriod_ > 0.8 * P && measuredPeriod_ < 1.25 * P)
                L = b + 0.5 * (P + measuredPeriod_);
            // Wait (in double, before any conversion) until the audio covers every candidate's window.
            const double halfWindow = std::max(8.0, std::trunc(0.5 * P));
            const double end = std::ceil(L + 0.2 * P);
            // With b = 10000 and P = 200, the guess is 10200, the half window 100 and the end
            // 10240, so placing waits until newest reaches 10660.
            if (a < 1.6 * P + halfWindow + end)
                return false;
            const auto K = static_cast<std::int64_t>(halfWindow);
            const auto lo = static_cast<std::int64_t>(std::floor(L - 0.2 * P));
            const std::int64_t hi = std::min<std::int64_t>(
                static_cast<std::int64_t>(end), lo + static_cast<std::int64_t>(correlation_.size()) - 1);

            const std::int64_t rb = std::llround(b);
            double er = 0.0;
            for (std::int64_t j = -K; j <= K; ++j) {
                const double x = at(rb + j);
                er += x * x;
            }
            double ec = 0.0;
            for (std::int64_t j = -K; j <= K; ++j) {
                const double x = at(lo + j);
                ec += x * x;
            }
            std::int64_t best = lo;
            double bestValue = -2.0;
            for (std::int64_t c = lo; c <= hi; ++c) {
                if (c > lo) { // slide the candidate's energy by one sample
                    const double out = at(c - 1 - K), in = at(c + K);
                    // Rounding in the running sum could leave a tiny negative energy, which would
                    // break the square root below.
                    ec = std::max(0.0, ec - out * out + in * in);
                }
                double dot = 0.0;
                for (std::int64_t j = -K; j <= K; ++j)
                    dot += static_cast<double>(at(c + j)) * static_cast<double>(at(rb + j));
                const double value = er > 1e-12 && ec > 1e-12 ? dot / std::sqrt(er * ec) : 0.0;
                correlation_[static_cast<std::size_t>(c - lo)] = value;
                if (value > bestValue) {
                    bestValue = value;
                    best = c;
                }
            }
            // Under 0.3 the match is too weak to trust, and the mark stays at the position
            // predicted from the period alone.
            if (bestValue >= 0.3) {
                double offset = 0.0;
                if (best > lo && best < hi) {
                    const double cp = correlation_[static_cast<std::size_t>(best - 1 - lo)];
                    const double cb = bestValue;
                    const double cn = correlation_[static_cast<std::size_t>(best + 1 - lo)];
                    const double den = cp - 2.0 * cb + cn;
                    // The peak of a parabola through three neighbours. Values 0.80, 0.90 and 0.86
                    // give 0.5 * -0.06 / -0.14, about 0.21 of a sample towards the larger
                    // neighbour.
                    if (std::fabs(den) > 1e-12)
                        offset = std::clamp(0.5 * (cp - cn) / den, -0.5, 0.5);
                }
                // The correlation was taken around the rounded previous mark, so its lost fraction
                // is added back; otherwise the rounding would build up from mark to mark.
                L = static_cast<double>(best) + (b - static_cast<double>(rb)) + offset;
            }
            const double v = phaseOffset(L, P);
            // Only 5 % of the energy offset is applied, enough to stop slow drift without
            // disturbing the match. The lower bound keeps marks moving forward by at least 0.6 of
            // a period.
            q = std::max(b + 0.6 * P, L + 0.05 * v);
            measuredPeriod_ = q - b;
        } else {
            // First voiced mark after an unvoiced one: there is no previous period to correlate
            // with, so the highest low-passed sample within one period anchors it, and the full
            // energy offset is applied.
            const double I = b + 0.5 * unvoicedSpacing_;
            if (a < 1.6 * P + I + P)
                return false;
            const auto first = static_cast<std::int64_t>(std::ceil(I));
            const auto last = static_cast<std::int64_t>(std::floor(I + P));
            std::int64_t M = first;
            float highest = -1e30f;
            for (std::int64_t j = first; j <= last; ++j) {
                const float y = filtered_[static_cast<std::size_t>(j & kAudioMask)];
                if (y > highest) {
                    highest = y;
                    M = j;
                }
            }
            const double centre = static_cast<double>(M);
            q = std::max(b + 0.3 * unvoicedSpacing_, centre + phaseOffset(centre, P));
            measuredPeriod_ = 0.0;
        }
        mark = Mark{q, static_cast<float>(P), frame.level, 1, 0};
        return true;
    }

    const double q = b + unvoicedSpacing_;
    if (a < unvoicedSpacing_ + q)
        return false;
    const Frame& there = frameAt(q);
    mark = Mark{q, static_cast<float>(unvoicedSpacing_), there.level, 0, there.breath};
    return true;
}

void LeadSource::update() noexcept {
    if (lastFrame_ < 0 || marks_.empty())
        return;
    const std::int64_t newest = total_ - 3;
    const double reach = static_cast<double>(lastFrame_) * hop_ + 0.5 * hop_;
    // After a long wait, marking restarts as unvoiced near the present. The allowed lag is a
    // quarter of the audio ring, so what placeMark reads has not been overwritten.
    if (lastMarkPos_ < static_cast<double>(newest - kMaxMarkLag)) {
        lastMarkPos_ = static_cast<double>(newest - kMaxMarkLag);
        lastVoiced_ = 0;
        measuredPeriod_ = 0.0;
    }
    for (int placed = 0; placed < kMaxMarksPerUpdate; ++placed) {
        Mark m;
        if (!placeMark(newest, reach, m))
            break;
        marks_[static_cast<std::size_t>(markCount_ & (kMarkCount - 1))] = m;
        ++markCount_;
        lastMarkPos_ = m.position;
        lastPeriod_ = m.period;
        lastVoiced_ = m.voiced;
    }
}

} // namespace quillmora

// Articulation frames made up from events and notes, for timelines that were typed or restored without
// their measured frames.

#include "analysis/PhonemeTimeline.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillmora {

namespace {

// Walks a start-sorted list forward as t grows; before every start it stays on the first entry.
template <typename Item>
class InForce {
public:
    explicit InForce(const std::vector<Item>& items) : items_(items) {}

    const Item& at(std::int64_t t) {
        while (pos_ + 1 < items_.size() && items_[pos_ + 1].start <= t)
            ++pos_;
        return items_[pos_];
    }

private:
    const std::vector<Item>& items_;
    std::size_t pos_ = 0;
};

void setTract(ArticFrame& f, int tract) {
    const ReferenceTract& r = referenceTract(tract);
    const auto t = static_cast<std::uint8_t>(tract);
    f.vowelTract = {t, t, t};
    f.vowelWeight = {1.0f, 0.0f, 0.0f};
    f.f1 = r.f1;
    f.f2 = r.f2;
    f.f3 = r.f3;
}

} // namespace

void PhonemeTimeline::synthesizeFramesFromEvents() {
    const std::int64_t h = hop < 2 ? 1 : hop;
    // Damaged sizes are cut to the servable bound instead of being allocated.
    const std::int64_t count = std::clamp<std::int64_t>(totalSamples / h, 0, kMaxFrames - 1);
    frames.assign(static_cast<std::size_t>(count + 1), ArticFrame{});
    if (events.empty())
        return;

    InForce<PhonemeEvent> eventAt(events);
    InForce<LeadNote> noteAt(notes);
    for (std::int64_t k = 0; k <= count; ++k) {
        const std::int64_t t = k * h;
        ArticFrame& f = frames[static_cast<std::size_t>(k)];
        const PhonemeEvent& e = eventAt.at(t);
        const PhonemeInfo& info = phonemeInfo(e.phoneme);
        const int p = notes.empty() ? 60 : noteAt.at(t).note;
        const bool sounding = info.phonemeClass != PhonemeClass::Silence;

        f.clarity = info.voiced ? 1.0f : 0.0f;
        if (info.voiced) {
            // A note far above any voice (restored text may hold one) names a pitch beyond float.
            const double hz = 440.0 * std::exp2((static_cast<double>(p) - 69.0) / 12.0);
            f.f0 = static_cast<float>(std::min(hz, static_cast<double>(std::numeric_limits<float>::max())));
            f.note = static_cast<std::int16_t>(p);
            f.loudness = sounding ? 0.75f : 0.0f;
            f.rms = sounding ? std::max(info.voicing, 0.3f) * 0.2f : 0.0f;
        } else {
            f.f0 = 0.0f;
            f.note = -1;
            f.loudness = sounding ? 0.75f : 0.0f;
            f.rms = sounding ? 0.05f : 0.0f;
        }
        if (e.phoneme == Phoneme::S || e.phoneme == Phoneme::Z)
            f.sBand = 0.1f;
        if (e.phoneme == Phoneme::SH || e.phoneme == Phoneme::ZH || e.phoneme == Phoneme::CH)
            f.shBand = 0.1f;
        if (info.tract >= 0)
            setTract(f, info.tract);
    }
    refreshFramesFromEvents();
}

void PhonemeTimeline::refreshFramesFromEvents() {
    if (frames.empty() || events.empty())
        return;
    InForce<PhonemeEvent> eventAt(events);
    for (std::size_t k = 0; k < frames.size(); ++k) {
        const std::int64_t t = static_cast<std::int64_t>(k) * hop;
        ArticFrame& f = frames[k];
        const PhonemeEvent& e = eventAt.at(t);
        f.phoneme = e.phoneme;
        f.event = e.index;
        const PhonemeInfo& info = phonemeInfo(e.phoneme);
        if (!e.locked || info.tract < 0)
            continue;
        if (info.tract2 < 0 || e.length < 1) {
            setTract(f, info.tract);
            continue;
        }
        // Diphthong glide: hold the first vowel for 55 % of the event, move until 95 %, then hold.
        const float into = static_cast<float>(static_cast<double>(t) - static_cast<double>(e.start));
        float u = std::clamp((into / static_cast<float>(e.length) - 0.55f) / 0.4f, 0.0f, 1.0f);
        u = u * u * (3.0f - 2.0f * u);
        const ReferenceTract& a = referenceTract(info.tract);
        const ReferenceTract& b = referenceTract(info.tract2);
        f.vowelTract = {static_cast<std::uint8_t>(info.tract), static_cast<std::uint8_t>(info.tract2),
                        static_cast<std::uint8_t>(info.tract)};
        f.vowelWeight = {1.0f - u, u, 0.0f};
        f.f1 = a.f1 + u * (b.f1 - a.f1);
        f.f2 = a.f2 + u * (b.f2 - a.f2);
        f.f3 = a.f3 + u * (b.f3 - a.f3);
    }
}

} // namespace quillmora

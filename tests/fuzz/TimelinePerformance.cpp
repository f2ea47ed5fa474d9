// A stored timeline with its stored build options, turned into a captured performance as a restored state
// would be. The input holds three lines and then the timeline's text form:
//   style key scale seed conductor divisi density melodyVoice secondsPerChord copyRuns applyLyrics
//   the typed chord list
//   the typed lyrics
// Numbers missing from the first line keep their defaults; the three enumerations are taken modulo their
// sizes (a restored state names them by number); every other value is used as written, however large.

#include "FuzzSupport.h"

#include "harmony/CapturedPerformance.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <sstream>

namespace {

using namespace quillmora;

constexpr double kMaxFuzzedSeconds = 30.0;

std::string_view takeLine(std::string_view& rest) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    return line;
}

class Numbers {
public:
    explicit Numbers(std::string_view line) : text_(line) {}

    bool integer(long long& out) {
        skip();
        const char* begin = text_.c_str() + pos_;
        char* end = nullptr;
        errno = 0;
        const long long v = std::strtoll(begin, &end, 10);
        if (end == begin)
            return false;
        pos_ += static_cast<std::size_t>(end - begin);
        out = v;
        return true;
    }
    template <typename Int>
    void integerInto(Int& out) {
        long long v = 0;
        if (integer(v))
            out = static_cast<Int>(std::clamp<long long>(v, std::numeric_limits<Int>::min(),
                                                         std::numeric_limits<Int>::max()));
    }
    void unsignedInto(std::uint64_t& out) {
        skip();
        const char* begin = text_.c_str() + pos_;
        char* end = nullptr;
        const unsigned long long v = std::strtoull(begin, &end, 10);
        if (end != begin) {
            pos_ += static_cast<std::size_t>(end - begin);
            out = v;
        }
    }
    template <typename Real>
    void realInto(Real& out) {
        skip();
        const char* begin = text_.c_str() + pos_;
        char* end = nullptr;
        const Real v = std::is_same_v<Real, float> ? std::strtof(begin, &end) : std::strtod(begin, &end);
        if (end != begin) {
            pos_ += static_cast<std::size_t>(end - begin);
            out = v;
        }
    }
    template <typename Enum>
    void enumInto(Enum& out, int count) {
        long long v = 0;
        if (integer(v))
            out = static_cast<Enum>(((v % count) + count) % count);
    }

private:
    void skip() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t'))
            ++pos_;
    }

    std::string text_;
    std::size_t pos_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest = fuzz::asText(data, size);
    PerformanceBuildOptions options;
    bool applyLyrics = false;
    {
        Numbers n(takeLine(rest));
        n.enumInto(options.style, kNumArrangementStyles);
        n.integerInto(options.key);
        n.enumInto(options.scale, kNumScales);
        n.unsignedInto(options.seed);
        n.realInto(options.conductor);
        n.enumInto(options.divisi, 3);
        n.realInto(options.density);
        n.integerInto(options.melodyVoice);
        n.realInto(options.secondsPerChord);
        int copyRuns = 0, lyricsOn = 0;
        n.integerInto(copyRuns);
        n.integerInto(lyricsOn);
        options.copyRuns = copyRuns != 0;
        applyLyrics = lyricsOn != 0;
    }
    options.chordText = std::string(takeLine(rest));
    options.lyrics = std::string(takeLine(rest));

    PhonemeTimeline timeline;
    if (!timeline.fromText(std::string(rest)))
        return 0; // the restore refuses it
    // Arranging costs a few milliseconds per note or chord span, so a take's cost grows with the time it
    // spans at its own rate (a 47 Hz header makes a short text last an hour). That is slow, not wrong: this
    // program looks for faults, so it keeps to takes of at most half a minute.
    std::int64_t first = 0, last = timeline.totalSamples;
    for (const PhonemeEvent& e : timeline.events) {
        first = std::min(first, e.start);
        last = std::max(last, e.start + std::max<std::int64_t>(e.length, 0));
    }
    for (const LeadNote& n : timeline.notes) {
        first = std::min(first, n.start);
        last = std::max(last, n.start + std::max<std::int64_t>(n.length, 0));
    }
    if (static_cast<double>(last - first) > kMaxFuzzedSeconds * timeline.sampleRate)
        return 0;
    const std::unique_ptr<CapturedPerformance> p =
        buildPerformanceFromTimeline(std::move(timeline), std::move(options), applyLyrics);
    fuzz::check(p != nullptr, "no performance built");
    (void)p->summary();
    return 0;
}

// A typed chord list on any text: every chord read has a name that reads back as the same chord, names fit
// any buffer, and the list lays out over a take as contiguous spans from its start to its end.

#include "FuzzSupport.h"

#include "harmony/ChordInference.h"
#include "harmony/KeyScale.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillmora;
    const std::vector<Chord> chords = parseChordList(fuzz::asText(data, size));
    for (const Chord& c : chords) {
        const std::string name = c.name();
        Chord again;
        fuzz::check(Chord::parse(name, again), "a chord's own name does not parse");
        fuzz::check(again.name() == name, "a chord's name reads back as another chord");
        for (std::size_t room = 1; room <= 8; ++room) {
            char buffer[8];
            const int n = c.nameTo(buffer, room);
            fuzz::check(n >= 0 && static_cast<std::size_t>(n) < room && buffer[n] == '\0' &&
                            std::strncmp(buffer, name.c_str(), static_cast<std::size_t>(n)) == 0,
                        "a name cut to its buffer is not a terminated prefix");
        }
    }
    if (chords.empty())
        return 0;
    constexpr std::int64_t kTake = 10 * 48000;
    const std::vector<ChordSpan> spans = chordTimelineFromList(chords, 2.0, kTake, 48000.0, 12000);
    fuzz::check(!spans.empty() && spans.front().start == 0 && spans.back().end == kTake, "spans do not cover the take");
    for (std::size_t i = 1; i < spans.size(); ++i)
        fuzz::check(spans[i].start == spans[i - 1].end && spans[i].start < spans[i].end, "spans not contiguous");
    return 0;
}

#pragma once

// What the editor shows of the choir as it sings: every singer's place, level, pitch and phoneme, the lead's
// pitch and level, chord and key, the microphones and the room. The audio thread fills one record during each
// engine block and publishes a copy at the block's end; readers on any other thread copy the newest complete
// snapshot without ever making the audio thread wait.
//
// The published copy lives in 64-bit atomic words copied one by one between two increments of a sequence
// counter (odd while a copy is being written), so neither side makes a plain access that could race with the
// other. Each word is stored with release and loaded with acquire order rather than relaxed order behind
// fences: that orders a word read from a newer block before the reader's second look at the counter, costs
// no more than a plain move on x86, and is what ThreadSanitizer can follow (it does not model fences).
// A reader that keeps losing to the writer gives up after 16 attempts and returns its last copy, which may
// then mix two blocks: readers never block and never spin for long.

#include "harmony/Divisi.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>
#include <type_traits>

namespace quillmora {

struct SingerDebug {
    std::uint8_t seatActive = 0;
    std::uint8_t audible = 0;
    float x = 0.0f, y = 0.0f, z = 0.0f; // stage position, metres
    float pitch = 0.0f;                 // MIDI note with fraction
    float pitchCents = 0.0f;            // deviation from the target pitch
    float phonemeMs = 0.0f;
    float vibratoPhase = 0.0f, vibratoDepth = 0.0f, vibratoRate = 0.0f;
    float singerLevel = 0.0f;
    std::uint8_t singerPhoneme = 0;
    std::uint8_t divisiIndex = 0;
    std::int16_t unitIndex = -1; // voice unit being played, -1 none
    std::uint8_t sourceIndex = 0;
    float unitShift = 0.0f; // semitones
    // The singer's slot in the choir renderer.
    float mainDistance = 0.0f, closeDistance = 0.0f, mainGain = 0.0f, reflectionGain = 0.0f, cutoff = 0.0f;
};

struct EngineDebug {
    static constexpr int kSingers = 96;
    static constexpr int kMicLayout = 23;

    float leadF0 = 0.0f;
    float leadClarity = 0.0f;
    float leadLevelDb = -100.0f;
    std::int32_t leadMidiNote = -1;
    std::uint8_t leadPhoneme = 0;
    std::uint8_t leadVoiced = 0;
    SectionNotes currentNotes{};
    char chordName[16] = {};
    float chordConfidence = 0.0f;
    std::int32_t chordSource = 0; // 0 chord follower, 1 held MIDI notes, 2 side chain, 3 arrangement step
    std::int32_t stepSyllable = 0;
    std::int32_t keyTonic = 0;
    std::int32_t keyScale = 0;
    float keyConfidence = 0.0f;
    std::array<std::int32_t, 4> sectionCounts{};
    std::int32_t totalSingers = 0;
    std::int32_t audibleSingers = 0;
    std::int32_t voicedStretches = 0;
    std::int32_t scheduledPhones = 0;
    double timelineSeconds = 0.0;
    std::uint8_t timelineActive = 0;
    float roomRt60 = 0.0f;
    float outputPeak = 0.0f;
    std::array<SingerDebug, kSingers> singers{};
    // Per section: render counts of the three unit bands and of the parametric fallback.
    std::array<std::array<std::int32_t, 4>, 4> unitBandRenders{};
    // Main array x, y, height; room array x, y, height; four close mics x, y, z; room x min, x max, y min,
    // y max, ceiling.
    std::array<float, kMicLayout> micLayout{};
};

// One writer, any number of readers, for a trivially copyable record.
template <typename T>
class SequencedSnapshot {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    static constexpr int kAttempts = 16;
    static constexpr std::size_t kWords = (sizeof(T) + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t);

    explicit SequencedSnapshot(const T& initial = T{}) noexcept { store(initial); }
    SequencedSnapshot(const SequencedSnapshot&) = delete;
    SequencedSnapshot& operator=(const SequencedSnapshot&) = delete;

    // Writer only. Allocates nothing and never waits.
    void publish(const T& value) noexcept {
        beginWrite();
        store(value);
        endWrite();
    }

    // Any thread: the newest complete copy (true), or after kAttempts lost races a copy that may mix two
    // (false).
    bool read(T& out) const noexcept {
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            const std::uint32_t before = sequence_.load(std::memory_order_seq_cst);
            if ((before & 1u) != 0) {
                // The writer is copying: give it the processor rather than burn attempts.
                std::this_thread::yield();
                continue;
            }
            load(out);
            if (sequence_.load(std::memory_order_seq_cst) == before)
                return true;
        }
        load(out);
        return false;
    }

    // The two halves of `publish`, open so that a writer caught in the middle can be shown.
    void beginWrite() noexcept { sequence_.fetch_add(1, std::memory_order_seq_cst); }
    void endWrite() noexcept { sequence_.fetch_add(1, std::memory_order_seq_cst); }
    std::uint32_t sequence() const noexcept { return sequence_.load(std::memory_order_seq_cst); }

private:
    void store(const T& value) noexcept {
        const auto* bytes = reinterpret_cast<const unsigned char*>(&value);
        for (std::size_t i = 0; i < kWords; ++i) {
            std::uint64_t w = 0;
            std::memcpy(&w, bytes + i * sizeof w, chunk(i));
            words_[i].store(w, std::memory_order_release);
        }
    }
    void load(T& out) const noexcept {
        auto* bytes = reinterpret_cast<unsigned char*>(&out);
        for (std::size_t i = 0; i < kWords; ++i) {
            const std::uint64_t w = words_[i].load(std::memory_order_acquire);
            std::memcpy(bytes + i * sizeof w, &w, chunk(i));
        }
    }
    static constexpr std::size_t chunk(std::size_t i) noexcept {
        return i + 1 < kWords ? sizeof(std::uint64_t) : sizeof(T) - i * sizeof(std::uint64_t);
    }

    std::array<std::atomic<std::uint64_t>, kWords> words_{};
    std::atomic<std::uint32_t> sequence_{0};
};

} // namespace quillmora

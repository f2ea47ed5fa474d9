// MIDI input on the choir: held keys and the pedal, chords that settle, the chord mapped onto the sections in
// MIDI mode and sung there, and the check of whether a captured lead is heard.

#include "engine/OfflineRender.h"
#include "harmony/MidiChoirMapper.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/EngineBlockTestUtil.h"
#include "analysis/PitchTracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace quillmora {
namespace {

using test::preparedEngine;

EngineParams midiParams() {
    EngineParams p;
    p.mode = 2;
    p.source = 0;
    p.voicesource = 1;
    return p;
}

// Runs engine blocks of 128 samples with the given events, each placed in the call holding its time.
struct Driver {
    ChoirEngine& e;
    EngineParams p;
    std::int64_t at = 0;
    std::vector<float> in = std::vector<float>(128, 0.0f);

    void block(std::vector<MidiEvent> events = {}) {
        e.process(in.data(), nullptr, nullptr, 128, p, events.data(), static_cast<int>(events.size()),
                  TransportInfo{});
        at += 128;
    }
    // Blocks until the engine clock reaches `until`, each event given in the block holding its sample.
    void runTo(std::int64_t until, std::vector<std::pair<std::int64_t, MidiEvent>> events = {}) {
        while (at < until) {
            std::vector<MidiEvent> here;
            for (auto& [t, ev] : events)
                if (t >= at && t < at + 128) {
                    MidiEvent m = ev;
                    m.sampleOffset = static_cast<std::int32_t>(t - at);
                    here.push_back(m);
                }
            block(here);
        }
    }
};

MidiEvent on(int note, int velocity = 100) { return MidiEvent{0, MidiEvent::NoteOn, static_cast<std::uint8_t>(note), static_cast<std::uint8_t>(velocity)}; }
MidiEvent off(int note) { return MidiEvent{0, MidiEvent::NoteOff, static_cast<std::uint8_t>(note), 0}; }
MidiEvent pedal(int value) { return MidiEvent{0, MidiEvent::Sustain, 64, static_cast<std::uint8_t>(value)}; }

// Median pitch (Hz) of the clearly voiced 10 ms frames between two times; 0 when none.
double medianPitch(const std::vector<float>& audio, double rate, double from, double to) {
    std::vector<float> hz, clarity, voiced;
    trackPitch(audio, rate, hz, clarity);
    for (std::size_t i = 0; i < hz.size(); ++i) {
        const double t = 0.01 * static_cast<double>(i);
        if (t >= from && t <= to && hz[i] > 0.0f && clarity[i] >= 0.6f)
            voiced.push_back(hz[i]);
    }
    if (voiced.empty())
        return 0.0;
    std::nth_element(voiced.begin(), voiced.begin() + static_cast<std::ptrdiff_t>(voiced.size() / 2), voiced.end());
    return voiced[voiced.size() / 2];
}

int totalNotes(const SectionNotes& n) {
    int c = 0;
    for (auto k : n.count)
        c += k;
    return c;
}

// Three keys struck 5 ms apart settle together 12 ms after the last of them.
TEST(MidiMode, AChordSettlesTwelveMillisecondsAfterItsLastKey) {
    auto e = preparedEngine(48000.0, 128);
    Driver d{*e, midiParams()};
    const std::vector<std::pair<std::int64_t, MidiEvent>> keys = {{0, on(48)}, {240, on(55)}, {480, on(64)}};
    // 480 + 576 = 1056: the block ending at 1152 is the first whose end lies 12 ms past the last key.
    d.runTo(1024, keys);
    EXPECT_TRUE(e->batchPending);
    EXPECT_EQ(totalNotes(e->sectionNotes), 0);
    d.runTo(1152, keys);
    EXPECT_FALSE(e->batchPending);
    EXPECT_EQ(e->settledCount, 3);
    EXPECT_GE(totalNotes(e->sectionNotes), 3);
}

// Keys that keep coming less than 12 ms apart settle at the latest 30 ms after the first of them; a key after
// that forms a batch of its own.
TEST(MidiMode, ARunOfKeysSettlesThirtyMillisecondsAfterItsFirst) {
    auto e = preparedEngine(48000.0, 128);
    Driver d{*e, midiParams()};
    const std::vector<std::pair<std::int64_t, MidiEvent>> keys = {
        {0, on(48)}, {500, on(52)}, {1000, on(55)}, {1500, on(60)}, {2000, on(64)}};
    // 30 ms is 1440 samples: the block ending at 1536 settles the first four keys, 36 samples after the last.
    d.runTo(1408, keys);
    EXPECT_TRUE(e->batchPending);
    d.runTo(1536, keys);
    EXPECT_FALSE(e->batchPending);
    EXPECT_EQ(e->settledCount, 4);
    d.runTo(2048, keys);
    EXPECT_TRUE(e->batchPending);
    EXPECT_EQ(e->batchFirst, 2000);
    d.runTo(2560, keys); // 2000 + 576 = 2576 is not yet reached
    EXPECT_TRUE(e->batchPending);
    d.runTo(2688, keys);
    EXPECT_FALSE(e->batchPending);
    EXPECT_EQ(e->settledCount, 5);
}

// A key released under the pedal keeps sounding; lifting the pedal (63 or less) drops every such key.
TEST(MidiMode, ThePedalHoldsReleasedKeysUntilItIsLifted) {
    struct Case {
        int lift;
        int heldAfter;
    } cases[] = {{64, 1}, {63, 0}, {0, 0}};
    for (const Case& c : cases) {
        auto e = preparedEngine(48000.0, 128);
        Driver d{*e, midiParams()};
        d.block({pedal(127), on(60)});
        d.block({off(60)});
        EXPECT_EQ(e->heldCount, 1);
        EXPECT_TRUE(e->sustainedNotes.test(60));
        EXPECT_FALSE(e->heldNotes.test(60));
        d.block({pedal(c.lift)});
        EXPECT_EQ(e->heldCount, c.heldAfter) << c.lift;
    }
    // All notes off clears keys and pedal alike.
    auto e = preparedEngine(48000.0, 128);
    Driver d{*e, midiParams()};
    d.block({pedal(127), on(60), on(64), off(60)});
    d.block({MidiEvent{0, MidiEvent::AllNotesOff, 0, 0}});
    EXPECT_EQ(e->heldCount, 0);
    EXPECT_FALSE(e->sustainDown);
}

// Divisi off maps at most one note a section; otherwise the density allows one, two or three. Six and seven
// keys are chords whose mappings differ between those limits.
TEST(MidiMode, DensityDecidesTheNotesPerSection) {
    struct Case {
        int divisi;
        float density;
        int most;
    } cases[] = {{0, 1.0f, 1}, {2, 0.2f, 1}, {2, 0.34f, 2}, {2, 0.66f, 2}, {2, 0.67f, 3}, {2, 1.0f, 3}};
    const std::vector<std::vector<int>> chords = {{50, 52, 55, 59, 62, 64}, {47, 50, 52, 55, 59, 62, 64}};
    for (const std::vector<int>& keys : chords)
        for (const Case& c : cases) {
            auto e = preparedEngine(48000.0, 128);
            Driver d{*e, midiParams()};
            d.p.divisi = static_cast<std::uint8_t>(c.divisi);
            d.p.density = c.density;
            std::vector<MidiEvent> chord;
            for (int n : keys)
                chord.push_back(on(n));
            d.block(chord);
            d.runTo(2048);
            SectionNotes expected;
            MidiMapSettings settings;
            settings.fill = true;
            settings.maxNotes = c.most;
            MidiChoirMapper::map(keys.data(), static_cast<int>(keys.size()), settings, expected, nullptr);
            EXPECT_EQ(e->midiApplied, expected) << keys.size() << " keys, " << c.divisi << " " << c.density;
        }
    // The limits do tell these chords apart.
    SectionNotes one, two, three;
    MidiChoirMapper::map(chords[0].data(), 6, MidiMapSettings{true, 1}, one, nullptr);
    MidiChoirMapper::map(chords[0].data(), 6, MidiMapSettings{true, 2}, two, nullptr);
    EXPECT_FALSE(one == two);
    MidiChoirMapper::map(chords[1].data(), 7, MidiMapSettings{true, 2}, two, nullptr);
    MidiChoirMapper::map(chords[1].data(), 7, MidiMapSettings{true, 3}, three, nullptr);
    EXPECT_FALSE(two == three);
}

// The held chord is the mapper's, applied to the sections; releasing every key sends them to rest.
TEST(MidiMode, TheHeldChordIsMappedOntoTheSectionsAndReleased) {
    auto e = preparedEngine(48000.0, 128);
    Driver d{*e, midiParams()};
    d.p.divisi = 0;
    d.block({on(48), on(55), on(64), on(72)});
    d.runTo(2048);
    const int list[] = {48, 55, 64, 72};
    SectionNotes expected;
    MidiMapSettings settings;
    settings.fill = d.p.midifill;
    settings.maxNotes = 1;
    MidiChoirMapper::map(list, 4, settings, expected, nullptr);
    EXPECT_EQ(e->midiApplied, expected);
    EXPECT_EQ(e->chordSource, 1);
    for (int s = 0; s < 4; ++s)
        for (int j = 0; j < e->choir.sections[static_cast<std::size_t>(s)].active; ++j)
            EXPECT_GE(e->targetNote[static_cast<std::size_t>(s * 24 + j)], 0) << s << " " << j;
    d.block({off(48), off(55), off(64), off(72)});
    d.runTo(4096);
    EXPECT_EQ(totalNotes(e->sectionNotes), 0);
    for (int i = 0; i < ChoirEngine::kSingers; ++i)
        EXPECT_EQ(e->targetNote[static_cast<std::size_t>(i)], -1) << i;
}

// Striking the same chord again re-articulates every singer; adding a key moves only the singers it changes.
TEST(MidiMode, ReStrikingReArticulatesAndAddingAKeyMovesOnlyWhatChanges) {
    const auto notesSent = [](ChoirEngine& e) {
        int n = 0;
        for (const SingerPerformer& p : e.performers)
            for (int k = 0; k < p.queued; ++k)
                n += p.queue[static_cast<std::size_t>(k)].type == PerformanceEvent::Type::Note ? 1 : 0;
        return n;
    };
    auto e = preparedEngine(48000.0, 128);
    Driver d{*e, midiParams()};
    d.p.divisi = 0;
    d.p.midifill = false;
    d.block({on(48), on(55), on(64), on(72)});
    d.runTo(12000); // every entry and note has been applied by now
    const int seated = e->choir.sections[0].active + e->choir.sections[1].active + e->choir.sections[2].active +
                       e->choir.sections[3].active;
    const std::int64_t strike = d.at;
    d.runTo(strike + 128, {{strike, on(72)}}); // the key held already, struck again: a note on in the batch
    d.runTo(strike + 2048);
    EXPECT_EQ(notesSent(*e), seated) << "every singer re-articulates";
    d.runTo(24000);
    const int before = notesSent(*e);
    const std::int64_t add = d.at;
    const SectionNotes was = e->sectionNotes;
    d.runTo(add + 2048, {{add, on(76)}});
    int changedSingers = 0;
    for (int s = 0; s < 4; ++s)
        if (!(e->sectionNotes.notes[static_cast<std::size_t>(s)] == was.notes[static_cast<std::size_t>(s)]))
            changedSingers += e->choir.sections[static_cast<std::size_t>(s)].active;
    EXPECT_GT(changedSingers, 0);
    EXPECT_LE(notesSent(*e) - before, changedSingers);
}

// Rendered with the development bank, each section bus sings the note its section was given.
TEST(MidiMode, HeldChordsAreSungInTheirSectionsWithinThirtyCents) {
    auto e = preparedEngine(48000.0, 512);
    OfflineJob job;
    job.params = midiParams();
    job.params.source = 1; // no lead whose level the singers would follow
    job.params.divisi = 0;
    job.params.midifill = false;
    job.duration = 2.0;
    job.stems = true;
    for (int n : {48, 55, 64, 72})
        job.midi.push_back({0.05, MidiEvent::NoteOn, n, 100});
    job.blockHook = test::openVowelOnceSettled(e.get());
    const OfflineResult r = renderOffline(*e, job);
    for (int s = 0; s < 4; ++s) {
        const auto u = static_cast<std::size_t>(s);
        ASSERT_EQ(e->sectionNotes.count[u], 1) << s;
        const int note = e->sectionNotes.notes[u][0];
        const double want = 440.0 * std::pow(2.0, (note - 69) / 12.0);
        std::vector<float> bus(r.channels[2 + 2 * u].size());
        for (std::size_t i = 0; i < bus.size(); ++i)
            bus[i] = r.channels[2 + 2 * u][i] + r.channels[3 + 2 * u][i];
        const double hz = medianPitch(bus, r.sampleRate, 0.8, 1.9);
        ASSERT_GT(hz, 0.0) << "section " << s << " sings";
        EXPECT_LT(std::fabs(1200.0 * std::log2(hz / want)), 30.0) << "section " << s << " note " << note;
    }
    EXPECT_EQ(e->sectionNotes.notes[0][0], 72);
    EXPECT_EQ(e->sectionNotes.notes[1][0], 64);
    EXPECT_EQ(e->sectionNotes.notes[2][0], 55);
    EXPECT_EQ(e->sectionNotes.notes[3][0], 48);
}

// A chord held with no lead and no words: the singers sing the lead's words, so with the live or the captured
// lyric source (and nothing captured) every bus stays digitally silent, whichever voice they sing with; with
// the STEP lyric source a fresh chord sings "ah" without any lead, and every section bus carries its note.
TEST(MidiMode, AChordAloneSingsOnlyOnStepWords) {
    struct Case {
        int source, voicesource;
        bool sings;
    };
    const Case kCases[] = {{0, 0, false}, {0, 1, false}, {1, 0, false}, {1, 1, false}, {2, 0, true}, {2, 1, true}};
    for (const Case& c : kCases) {
        auto e = preparedEngine(48000.0, 512);
        OfflineJob job;
        job.params = midiParams();
        job.params.source = static_cast<std::uint8_t>(c.source);
        job.params.voicesource = static_cast<std::uint8_t>(c.voicesource);
        job.params.divisi = 0;
        job.duration = 1.5;
        job.stems = true;
        for (int n : {48, 55, 64, 72})
            job.midi.push_back({0.05, MidiEvent::NoteOn, n, 100});
        const OfflineResult r = renderOffline(*e, job);
        ASSERT_EQ(totalNotes(e->sectionNotes), 4) << c.source << " " << c.voicesource; // the chord was taken
        for (int s = 0; s < 4; ++s) {
            const auto u = static_cast<std::size_t>(s);
            std::vector<float> bus(r.channels[2 + 2 * u].size());
            for (std::size_t i = 0; i < bus.size(); ++i)
                bus[i] = r.channels[2 + 2 * u][i] + r.channels[3 + 2 * u][i];
            if (c.sings) {
                EXPECT_GT(medianPitch(bus, r.sampleRate, 0.5, 1.4), 0.0)
                    << "source " << c.source << ", voice " << c.voicesource << ", section " << s;
            }
        }
        if (!c.sings) {
            for (const auto& channel : r.channels)
                ASSERT_TRUE(std::all_of(channel.begin(), channel.end(), [](float v) { return v == 0.0f; }))
                    << "source " << c.source << ", voice " << c.voicesource;
        }
    }
}

// Nothing the MIDI handling does on the processing thread allocates.
TEST(MidiMode, HandlingChordsAllocatesNothing) {
    auto e = preparedEngine(48000.0, 512);
    std::vector<float> in(512, 0.0f);
    EngineParams p = midiParams();
    e->process(in.data(), nullptr, nullptr, 512, p, nullptr, 0, TransportInfo{});
    const MidiEvent chord[] = {on(48), on(55), on(64), on(72), pedal(127)};
    const MidiEvent release[] = {off(48), off(55), off(64), off(72), pedal(0)};
    test::AllocationCounter counter;
    for (int b = 0; b < 40; ++b) {
        const bool strike = b % 10 == 0;
        const bool lift = b % 10 == 5;
        e->process(in.data(), nullptr, nullptr, 512, p, strike ? chord : (lift ? release : nullptr),
                   strike || lift ? 5 : 0, TransportInfo{});
    }
    EXPECT_EQ(counter.count(), 0u);
}

} // namespace
} // namespace quillmora

#pragma once

// Window hosts that show a singing choir with no lead: the engine is fed a C major chord, held from the
// first block on, in MIDI mode and sung with the bank's own voices. With the keys giving the words and no take
// to read them from, the chord is sung on an open vowel. The application itself keeps its choir following a
// learned vocal (its timer puts these settings back), so they are laid over each block's parameters rather
// than set on the processor.

#include "engine/ChoirEngine.h"
#include "params/EngineParams.h"

#include <cstdint>

namespace quillmora::test {

// Runs whole blocks of `block` samples until `rendered` reaches `wanted`.
inline void runHeldChordBlocks(ChoirEngine& engine, EngineParams params, std::int64_t& rendered,
                               std::int64_t wanted, int block) {
    params.mode = choice::kMidiMode;
    params.source = choice::kStep;
    params.voicesource = 1; // CHOIR SINGERS
    const MidiEvent chord[] = { { 0, MidiEvent::NoteOn, 48, 100 }, { 0, MidiEvent::NoteOn, 55, 100 },
                                { 0, MidiEvent::NoteOn, 64, 100 }, { 0, MidiEvent::NoteOn, 72, 100 } };
    while (rendered + block <= wanted) {
        const bool first = rendered == 0;
        engine.process(nullptr, nullptr, nullptr, block, params, first ? chord : nullptr, first ? 4 : 0,
                       TransportInfo{});
        rendered += block;
    }
}

} // namespace quillmora::test

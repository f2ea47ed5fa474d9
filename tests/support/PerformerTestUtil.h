/*
 * Builds timed events and drives one performer with them block by block. Event times are absolute
 * sample positions on the same clock as the context's block start, which moves on after each
 * processed block, so events stamped with the current start fall on the first sample of the next
 * block. The rig prepares the performer before giving it an identity, and every later identity
 * change goes through the same persona and bank pair.
 */
#pragma once

// A singer performer on a development-bank voice with a context it sings in, and the events the tests queue.

#include "voices/SingerPerformer.h"
#include "voices/SingerSourceBank.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace quillmora::test {

inline PerformanceEvent phonemeEvent(std::int64_t time, Phoneme p, std::uint32_t key = 0) {
    PerformanceEvent e;
    e.type = PerformanceEvent::Type::Phoneme;
    e.time = time;
    e.phoneme = p;
    e.key = key;
    e.strength = 0.8f;
    return e;
}

// Scoop is fixed at 30 cents and vibrato depth at zero; other deviations keep their defaults.
inline PerformanceEvent noteEvent(std::int64_t time, float note, bool legato = false) {
    PerformanceEvent e;
    e.type = PerformanceEvent::Type::Note;
    e.time = time;
    e.note = note;
    e.legato = legato;
    e.deviations.scoopCents = 30.0f;
    e.deviations.vibratoDepthCents = 0.0f;
    return e;
}

inline PerformanceEvent releaseEvent(std::int64_t time, float ms = 90.0f) {
    PerformanceEvent e;
    e.type = PerformanceEvent::Type::Release;
    e.time = time;
    e.releaseMs = ms;
    return e;
}

inline PerformanceEvent breathEvent(std::int64_t time, float level = 0.5f, float ms = 300.0f) {
    PerformanceEvent e;
    e.type = PerformanceEvent::Type::Breath;
    e.time = time;
    e.strength = 0.7f;
    e.breathLevel = level;
    e.breathMs = ms;
    return e;
}

// Declaration order matters: the bank is built before the performer and destroyed after it.
struct PerformerRig {
    double rate;
    std::unique_ptr<SingerSourceBank> bank;
    SingerIdentity persona;
    std::unique_ptr<SingerPerformer> performer;
    PerformerContext ctx;
    std::vector<float> out;

    explicit PerformerRig(double sampleRate = 48000.0, int section = 1)
        : rate(sampleRate), bank(SingerSourceBank::createDevelopmentBank(2, 0x1234)),
          persona(SingerIdentity::generate(0x77, section, 0, 2)), performer(std::make_unique<SingerPerformer>()),
          out(1024, 0.0f) {
        performer->prepare(rate);
        performer->setIdentity(persona, bank->identity(section, 0));
        ctx.active = true;
    }

    void recast(const SingerIdentity& p) {
        persona = p;
        performer->setIdentity(persona, bank->identity(p.section, 0));
    }

    // Edits a copy of the persona and recasts, because changing the field alone would not pass the
    // new value to the performer.
    void setStaggerSeconds(float seconds) {
        SingerIdentity p = persona;
        p.staggerSeconds = seconds;
        recast(p);
    }

    // One call of n samples at the context's block start, which then moves on.
    const float* step(int n = 64) {
        // The buffer holds 1024 samples, so n must not exceed that. The returned pointer refers to
        // this same buffer, which the next call reuses.
        performer->process(out.data(), n, ctx);
        ctx.blockStart += n;
        return out.data();
    }

    // Runs for `seconds`; returns the largest absolute sample.
    float run(double seconds, int n = 64) {
        float peak = 0.0f;
        // Rounds up to whole blocks: 0.01 s at 48000 Hz is 7.5 blocks of 64, so 8 run and the
        // clock moves 512 samples.
        const auto calls = static_cast<int>(std::ceil(seconds * rate / n));
        for (int c = 0; c < calls; ++c) {
            const float* o = step(n);
            for (int i = 0; i < n; ++i)
                peak = std::max(peak, std::fabs(o[i]));
        }
        return peak;
    }

    // A vowel on a note from the next call on.
    void sing(float note, Phoneme vowel = Phoneme::AA) {
        // Both events carry the same time, with the vowel queued ahead of its note.
        performer->pushEvent(phonemeEvent(ctx.blockStart, vowel));
        performer->pushEvent(noteEvent(ctx.blockStart, note));
    }
};

} // namespace quillmora::test

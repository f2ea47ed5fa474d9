/*
 * Renders a short sung phrase from lyrics and a list of notes, without any recorded lead. The
 * lyrics become a timeline, notes are laid on its syllables, and the voiced frames are retuned to
 * those notes. One singer from a generated development bank then performs the timeline block by
 * block, receiving phoneme and note events as they fall due and hearing the timeline's own frames
 * as its lead. The result is scaled to a fixed peak. The notes must be laid before the frames are
 * tuned, and the frames tuned before they are copied for the singer.
 */
#include "voices/DemoVocal.h"

#include "analysis/PitchTracker.h"
#include "voices/HumanModels.h"
#include "voices/SingerIdentity.h"
#include "voices/SingerPerformer.h"
#include "voices/SingerSourceBank.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>

namespace quillmora {

namespace {

using i32 = std::int32_t;
using i64 = std::int64_t;

// Longest syllable the demo lays out; beyond it a spec would ask for absurd amounts of audio.
constexpr double kMaxSyllableSeconds = 10.0;

// Only power and vibrato come from the spec; the rest is fixed, with little looseness and no
// raggedness.
PerformanceMacros demoMacros(const DemoVocalSpec& spec) {
    PerformanceMacros m;
    m.human = 0.35f;
    m.looseness = 0.05f;
    m.power = spec.power;
    m.diction = 0.8f;
    m.vibrato = spec.vibrato;
    m.vibratoDepth = 1.0f;
    m.raggedness = 0.0f;
    m.chest = 0.0f;
    m.breath = 0.0f;
    return m;
}

// The context keeps a pointer to `lead`, so the view must outlive it. The block start is not set
// here; the render loop writes it before each block.
PerformerContext demoContext(const PerformanceMacros& macros, const LeadFrameView& lead) {
    PerformerContext ctx;
    ctx.lead = &lead;
    ctx.leadLatency = 0;
    ctx.macros = macros;
    ctx.sectionFormant = 1.0f;
    ctx.expression = 0.6f;
    ctx.pitchFollow = 0.0f;
    ctx.intensity = 0.75f;
    ctx.staggerAllowed = false;
    ctx.followLead = false;
    ctx.leadReference = 0.05f;
    ctx.active = true;
    ctx.leadVoiceSource = nullptr;
    ctx.sizeGain = 0.5f;
    ctx.voiceKind = VoiceKind::Women;
    ctx.leadFormantScale = 1.17f;
    ctx.shout = 0.0f;
    ctx.copyRuns = false;
    ctx.followExpression = false;
    ctx.droneSection = false;
    ctx.tone = VoiceTone::Natural;
    ctx.singOn = SingOn::Words;
    return ctx;
}

// Every voiced frame sings the note in force at its position.
void tuneFrames(PhonemeTimeline& tl) {
    if (tl.notes.empty())
        return;
    // A hop of at least 1 keeps the frame positions moving forward.
    const i64 hop = std::max<i32>(1, tl.hop);
    std::size_t note = 0;
    for (std::size_t k = 0; k < tl.frames.size(); ++k) {
        const i64 at = static_cast<i64>(k) * hop;
        // Frames and notes both ascend, so one forward pass is enough. Frames ahead of the first
        // note take that first note.
        while (note + 1 < tl.notes.size() && tl.notes[note + 1].start <= at)
            ++note;
        ArticFrame& f = tl.frames[k];
        if (!(f.clarity > 0.0f))
            continue;
        const i32 midi = tl.notes[note].note;
        f.note = static_cast<std::int16_t>(std::clamp(midi, -1, 127));
        // Equal temperament with note 69 at 440 Hz; note 60 gives about 261.6 Hz.
        f.f0 = static_cast<float>(440.0 * std::exp2((midi - 69) / 12.0));
    }
}

} // namespace

// One group per syllable, ten in all; "rise" carries two notes each time, 64 65 and then 67 69.
DemoVocalSpec demoWeWillRiseAgain() {
    DemoVocalSpec spec;
    spec.lyrics = "we will rise again, we will rise again";
    spec.syllableSeconds = 0.6;
    spec.notes = {{60}, {62}, {64, 65}, {64}, {62}, {64}, {65}, {67, 69}, {67}, {60}};
    return spec;
}

// A syllable with no group, or an empty one, repeats the last note sung, starting from 60. Groups
// beyond the last syllable are ignored.
void layDemoNotes(PhonemeTimeline& tl, const std::vector<std::vector<i32>>& groups) {
    tl.notes.clear();
    i32 last = 60;
    std::vector<i32> repeat(1, last);
    for (std::size_t k = 0; k < tl.syllables.size(); ++k) {
        const Syllable& s = tl.syllables[k];
        const bool given = k < groups.size() && !groups[k].empty();
        repeat[0] = last;
        const std::vector<i32>& group = given ? groups[k] : repeat;

        // Voiced consonants next to the nucleus are sung on the note.
        i64 start = s.nucleus.start;
        // Walks back from the nucleus and stops at the first unvoiced consonant, so in an onset of
        // "s" and "l" only the "l" joins the note. The coda is handled the same way going forward.
        for (std::size_t j = s.onset.size(); j-- > 0 && s.onset[j].voiced != 0;)
            start = s.onset[j].start;
        i64 end = s.nucleus.start + s.nucleus.length;
        for (std::size_t j = 0; j < s.coda.size() && s.coda[j].voiced != 0; ++j)
            end = s.coda[j].start + s.coda[j].length;

        const auto count = static_cast<i64>(group.size());
        // Integer division; the last note takes what is left over. A nucleus of 100 samples with
        // three notes is cut at 33 and 66, and the third note runs to the end of the voiced coda.
        const i64 part = s.nucleus.length / count;
        for (i64 i = 0; i < count; ++i) {
            const i64 from = i == 0 ? start : s.nucleus.start + i * part;
            const i64 to = i + 1 < count ? s.nucleus.start + (i + 1) * part : end;
            LeadNote n;
            n.start = from;
            // A nucleus shorter than its number of notes gives parts of 0 samples, which are
            // raised to 1 here.
            n.length = static_cast<i32>(std::clamp<i64>(to - from, 1, INT32_MAX));
            n.note = group[static_cast<std::size_t>(i)];
            n.cents = 0.0f;
            n.velocity = 0.8f;
            n.syllable = -1;
            // Later notes of one syllable are marked as continuations, which the render loop turns
            // into legato.
            n.continuation = i > 0 ? 1 : 0;
            tl.notes.push_back(n);
        }
        last = group.back();
    }
}

DemoVocal renderDemoVocal(const DemoVocalSpec& spec, double sampleRate) {
    DemoVocal demo;
    // The comparisons are phrased so that a NaN rate or syllable length fails them and returns an
    // empty result.
    if (!usableAnalysisRate(sampleRate) || !(sampleRate <= PhonemeTimeline::kMaxSampleRate) ||
        !(spec.syllableSeconds > 0.0 && spec.syllableSeconds <= kMaxSyllableSeconds))
        return demo;

    // 1-3. Timeline and notes.
    PhonemeTimeline& tl = demo.timeline;
    tl = PhonemeTimeline::fromLyrics(spec.lyrics, sampleRate, spec.syllableSeconds, 60);
    if (!PhonemeTimeline::isServableHeader(tl.sampleRate, tl.hop, tl.totalSamples)) {
        // Reset so that the caller gets an empty timeline and not a partly built one.
        demo.timeline = PhonemeTimeline{};
        return demo;
    }
    layDemoNotes(tl, spec.notes);
    tl.rebuildStructure();
    tuneFrames(tl);

    // 4. The singer.
    const int section = std::clamp(spec.section, 0, 3);
    // The bank holds 4 voices per section, matching the count given to the persona generator. It
    // is declared before the performer and therefore destroyed after it.
    const std::unique_ptr<SingerSourceBank> bank = SingerSourceBank::createDevelopmentBank(4, spec.seed ^ 0x5EEDull);
    SingerIdentity persona = SingerIdentity::generate(spec.seed, section, 0, 4);
    persona.pitchBiasCents = 0.0f;
    persona.breathiness = 0.15f;
    auto performer = std::make_unique<SingerPerformer>();
    performer->prepare(sampleRate);
    performer->setIdentity(persona, bank->identity(section, 1));

    // 5, 6. The timeline's frames are the lead it listens to.
    std::vector<ArticFrame> ring(tl.frames.size() + 64);
    std::copy(tl.frames.begin(), tl.frames.end(), ring.begin());
    LeadFrameView lead;
    lead.frames = ring.data();
    lead.capacity = static_cast<i32>(ring.size());
    lead.hop = std::max(16, static_cast<i32>(std::lround(0.004 * sampleRate)));
    // The whole phrase counts as already heard, so frames ahead of the current block are available
    // from the start. The ring has 64 spare slots, and frame k sits in slot k without wrapping.
    lead.newest = static_cast<i64>(tl.frames.size()) - 1;
    const PerformanceMacros macros = demoMacros(spec);
    PerformerContext ctx = demoContext(macros, lead);

    // 7. Whole blocks; a shorter tail stays silent.
    demo.audio.assign(static_cast<std::size_t>(tl.totalSamples), 0.0f);
    // Doubling the block at high rates keeps its duration similar: 32 samples at 48 kHz and 64 at
    // 96 kHz are both about 0.67 ms.
    const int block = sampleRate > 60000.0 ? 64 : 32;
    // A length in samples, despite the name: 100 ms, or 4800 at 48 kHz. Phonemes shorter than this
    // get the quicker release.
    const i64 shortMs = static_cast<i64>(0.1 * sampleRate);
    std::size_t nextEvent = 0;
    std::size_t nextNote = 0;
    for (i64 at = 0; at + block <= tl.totalSamples; at += block) {
        const i64 blockEnd = at + block;
        // Events are pushed before the block in which they start is processed, with their absolute
        // time kept. The cursor only moves forward, so the events must be in ascending order.
        for (; nextEvent < tl.events.size() && tl.events[nextEvent].start < blockEnd; ++nextEvent) {
            const PhonemeEvent& pe = tl.events[nextEvent];
            PerformanceEvent e;
            e.type = PerformanceEvent::Type::Phoneme;
            e.time = pe.start;
            e.phoneme = pe.phoneme;
            e.key = static_cast<std::uint32_t>(nextEvent);
            e.strength = 0.8f;
            e.consonantOffsetMs = 0.0f;
            e.consonantLevel = 3.9f;
            e.consonantLength = 1.0f;
            e.releaseMs = pe.length < shortMs ? 22.0f : 70.0f;
            performer->pushEvent(e);
        }
        for (; nextNote < tl.notes.size() && tl.notes[nextNote].start < blockEnd; ++nextNote) {
            const LeadNote& ln = tl.notes[nextNote];
            const bool tied = ln.continuation != 0;
            PerformanceEvent e;
            e.type = PerformanceEvent::Type::Note;
            e.time = ln.start;
            e.key = 0xFFFFFFFFu;
            e.strength = 0.7f;
            e.note = static_cast<float>(ln.note);
            e.legato = tied;
            e.releaseMs = 90.0f;
            e.deviations =
                HumanPerformanceModel::note(persona, macros, static_cast<std::uint32_t>(nextNote), 0.8f, tied);
            // The written onset is kept exactly, and the pitch deviation is cut to 30 percent, so
            // 10 cents become 3.
            e.deviations.timingMs = 0.0f;
            e.deviations.pitchCents *= 0.3f;
            performer->pushEvent(e);
        }
        ctx.blockStart = at;
        performer->process(demo.audio.data() + at, block, ctx);
    }

    // 8. Peak at 0.5.
    float peak = 0.0f;
    for (const float s : demo.audio)
        peak = std::max(peak, std::fabs(s));
    // A practically silent render is left alone, since dividing by its peak would blow up noise or
    // divide by zero. A peak of 0.2 gives a scale of 2.5.
    if (peak > 1e-6f) {
        const float scale = 0.5f / peak;
        for (float& s : demo.audio)
            s *= scale;
    }
    return demo;
}

} // namespace quillmora

// The audio callback driven as a host drives it: a play head that reports what the test says, MIDI in the
// block, host blocks longer and shorter than the prepared size, a LEARN VOCAL take that follows or ends on the
// host transport, the buses, the reported latency, and a callback that never allocates.

#include "tests/support/AllocationCounter.h"
#include "tests/support/LearningTestUtil.h"
#include "tests/support/ProcessorTestUtil.h"

#include <cmath>
#include <memory>
#include <optional>
#include <vector>

namespace quillmora {
namespace {

using test::ProcessorSandbox;

// Expected sample numbers are worked out from this rate by hand: 0.1 s is 4800 samples, half a
// second 24000, and a quarter note at 120 bpm also 24000.
constexpr double kRate = 48000.0;

// What the fake host's transport reports at the next block; unset fields are not reported.
struct HostPosition {
    std::optional<std::int64_t> time{};
    // Unlike the optional fields, this flag and looping are passed on in every reported position,
    // so a host that leaves the playing state unknown cannot be described here.
    bool playing = false;
    std::optional<double> bpm{};
    std::optional<double> ppq{};
    std::optional<double> barStart{};
    std::optional<juce::AudioPlayHead::TimeSignature> signature{};
    std::optional<juce::AudioPlayHead::LoopPoints> loop{};
    bool looping = false;
};

// The processor is given this object's address, so it has to outlive the last processBlock call.
// Tests change `at` between blocks to move the host transport; the next getPosition call builds
// its answer from the new values.
class FakePlayHead final : public juce::AudioPlayHead {
public:
    juce::Optional<PositionInfo> getPosition() const override {
        // An empty result stands for a host that has a play head but no position for it, which is
        // a different path from having no play head at all.
        if (!reports)
            return {};
        PositionInfo info;
        if (at.time)
            info.setTimeInSamples(*at.time);
        info.setIsPlaying(at.playing);
        if (at.bpm)
            info.setBpm(*at.bpm);
        if (at.ppq)
            info.setPpqPosition(*at.ppq);
        if (at.barStart)
            info.setPpqPositionOfLastBarStart(*at.barStart);
        if (at.signature)
            info.setTimeSignature(*at.signature);
        if (at.loop)
            info.setLoopPoints(*at.loop);
        info.setIsLooping(at.looping);
        return info;
    }
    HostPosition at;
    bool reports = true;
};

class AudioCallback : public ProcessorSandbox {
protected:
    // The worker is stopped: it would take a take the callback ended (3) and analyse it under the test.
    std::unique_ptr<QuillmoraProcessor> prepared(int block = 512, double rate = kRate) {
        // The worker is stopped before prepareToPlay and before a test can start a take, so
        // learnState, captureLength and captureBuffer stay as the callback left them when the test
        // reads them.
        auto p = std::make_unique<QuillmoraProcessor>();
        test::stopWorker(*p);
        p->prepareToPlay(rate, block);
        return p;
    }
    // One host block of `n` samples through the processor, the input a constant `level` on every channel.
    static void run(QuillmoraProcessor& p, int n, juce::MidiBuffer& midi, float level = 0.0f) {
        // The buffer is processed in place: inputs are read from the same channels the outputs are
        // written to, so it needs the larger of the two counts. With a stereo input and 14 output
        // channels it would have 14.
        const int channels = std::max(p.getTotalNumInputChannels(), p.getTotalNumOutputChannels());
        juce::AudioBuffer<float> buffer(channels, n);
        for (int c = 0; c < channels; ++c)
            juce::FloatVectorOperations::fill(buffer.getWritePointer(c), level, n);
        p.processBlock(buffer, midi);
    }
    // For tests that send no MIDI. The buffer is new on every call, so no event can carry over
    // from an earlier block.
    static void run(QuillmoraProcessor& p, int n, float level = 0.0f) {
        juce::MidiBuffer midi;
        run(p, n, midi, level);
    }
    static juce::AudioPlayHead::TimeSignature signature(int numerator, int denominator) {
        juce::AudioPlayHead::TimeSignature s;
        s.numerator = numerator;
        s.denominator = denominator;
        return s;
    }
    // A take capturing from scratch, as the LEARN VOCAL button starts one.
    static void startTake(QuillmoraProcessor& p) {
        // The length is cleared before the state is set, because state 1 is what lets the callback
        // append, and it appends at captureLength. The host start is not set here; the callback
        // writes it.
        p.captureLength.store(0);
        p.learnState.store(1);
    }
};

TEST_F(AudioCallback, AHostBlockOfFourChunksRunsTheEngineChunkByChunkWithTheMidiInTheFirst) {
    auto p = prepared(256);
    FakePlayHead head;
    head.at.time = 10000;
    head.at.playing = true;
    p->setPlayHead(&head);

    juce::MidiBuffer midi;
    // Sample 900 lies in the range of the fourth chunk, 768 to 1023, where it would have offset
    // 132. The whole block's MIDI goes with the first chunk instead, so the offset is held to that
    // chunk's last sample, 255.
    midi.addEvent(juce::MidiMessage::noteOn(1, 64, static_cast<juce::uint8>(90)), 900);
    run(*p, 1024, midi);

    EXPECT_EQ(p->engine.samplesIn, 1024);
    // The last chunk starts 768 samples into the block.
    EXPECT_EQ(p->engine.transport.samplePosition, 10000 + 768);
    // The note went with the first chunk only, so the engine met it once, at the last sample of that chunk.
    EXPECT_TRUE(p->engine.heldNotes.test(64));
    EXPECT_EQ(p->engine.batchFirst, 255);
    EXPECT_EQ(p->engine.batchLast, 255);
    // The callback empties the host's buffer, so incoming notes are not passed on as MIDI output.
    EXPECT_TRUE(midi.isEmpty());
}

TEST_F(AudioCallback, ATinyPreparedBlockStillGivesChunksOfSixteen) {
    auto p = prepared(8);
    // A prepared size of 8 is raised to 16, and the work buffers have to match the raised size,
    // since a chunk of up to 16 samples is written to them.
    EXPECT_EQ(p->monoInput.size(), 16u);
    EXPECT_EQ(p->sidechainInput.size(), 16u);
    EXPECT_EQ(p->scratchBuffer.getNumChannels(), 2);
    EXPECT_EQ(p->scratchBuffer.getNumSamples(), 16);

    FakePlayHead head;
    head.at.time = 500;
    head.at.playing = true;
    p->setPlayHead(&head);
    run(*p, 16);
    EXPECT_EQ(p->engine.transport.samplePosition, 500); // one chunk
    // One sample more than a chunk: the block splits into 16 + 1, and the transport left in the
    // engine is that of the one-sample chunk, 16 samples further on.
    run(*p, 17);
    EXPECT_EQ(p->engine.transport.samplePosition, 500 + 16); // two
}

struct MidiCase {
    const char* what;
    juce::MidiMessage message;
    bool taken;
    // Compared when `taken` is true; the rows for dropped messages fill these with zeros that are
    // never read.
    std::uint8_t kind, note, value;
};

TEST_F(AudioCallback, HostMidiBecomesTheEnginesEventsAndTheRestIsDropped) {
    // A sustain value is reduced to off or on, with the switch between 63 and 64, so 64 arrives as
    // 127. Controller rows expect note 60, and the two all-off rows value 100, though their
    // messages carry neither number: the event keeps those values when the message supplies none.
    // The channels differ between rows because notes and controllers are taken from any of those
    // used here.
    const MidiCase cases[] = {
        {"note on", juce::MidiMessage::noteOn(3, 61, static_cast<juce::uint8>(77)), true, MidiEvent::NoteOn, 61, 77},
        {"note on at velocity 0", juce::MidiMessage::noteOn(1, 61, static_cast<juce::uint8>(0)), true,
         MidiEvent::NoteOff, 61, 0},
        {"note off", juce::MidiMessage::noteOff(16, 40, static_cast<juce::uint8>(64)), true, MidiEvent::NoteOff, 40, 0},
        {"sustain at 63", juce::MidiMessage::controllerEvent(1, 64, 63), true, MidiEvent::Sustain, 60, 0},
        {"sustain at 64", juce::MidiMessage::controllerEvent(1, 64, 64), true, MidiEvent::Sustain, 60, 127},
        {"all notes off", juce::MidiMessage::controllerEvent(2, 123, 0), true, MidiEvent::AllNotesOff, 60, 100},
        {"all sound off", juce::MidiMessage::controllerEvent(2, 120, 0), true, MidiEvent::AllNotesOff, 60, 100},
        {"volume", juce::MidiMessage::controllerEvent(1, 7, 100), false, 0, 0, 0},
        {"pitch bend", juce::MidiMessage::pitchWheel(1, 9000), false, 0, 0, 0},
        {"program change", juce::MidiMessage::programChange(1, 5), false, 0, 0, 0},
        {"channel pressure", juce::MidiMessage::channelPressureChange(1, 50), false, 0, 0, 0},
        {"clock", juce::MidiMessage::midiClock(), false, 0, 0, 0},
    };
    // One processor serves all the cases, so the event list must be refilled for every block. The
    // dropped messages come after the accepted ones in the table: a list that was not cleared
    // would still hold the last all-notes-off event.
    auto p = prepared(512);
    for (const MidiCase& c : cases) {
        SCOPED_TRACE(c.what);
        juce::MidiBuffer midi;
        midi.addEvent(c.message, 33);
        run(*p, 512, midi);
        EXPECT_TRUE(midi.isEmpty());
        if (!c.taken) {
            EXPECT_TRUE(p->midiEvents.empty());
            continue;
        }
        // A fatal check, because the next line reads element 0.
        ASSERT_EQ(p->midiEvents.size(), 1u);
        const MidiEvent& e = p->midiEvents[0];
        EXPECT_EQ(e.sampleOffset, 33);
        EXPECT_EQ(e.kind, c.kind);
        EXPECT_EQ(e.note, c.note);
        EXPECT_EQ(e.value, c.value);
    }
}

TEST_F(AudioCallback, EventsBeyondFiveHundredAndTwelveInABlockAreDroppedWithoutGrowingTheList) {
    auto p = prepared(512);
    juce::MidiBuffer midi;
    // The velocity runs from 1 to 5 and never reaches 0, which would turn a note on into a note
    // off. Offsets wrap after 512, so events 512 to 599 land at samples 0 to 87, beside the early
    // ones. In buffer order the 512 kept events are therefore the pairs at 0 to 87 (176 events)
    // and the single ones at 88 to 423 (336), not the first 512 added.
    for (int i = 0; i < 600; ++i)
        midi.addEvent(juce::MidiMessage::noteOn(1, i % 128, static_cast<juce::uint8>(1 + i / 128)), i % 512);
    run(*p, 512, midi);
    ASSERT_EQ(p->midiEvents.size(), 512u);
    // An unchanged capacity shows that the surplus was dropped before it reached the vector; one
    // push_back beyond 512 would have reallocated on the audio thread.
    EXPECT_EQ(p->midiEvents.capacity(), 512u);
    // The first 512 in the buffer's order are kept.
    juce::MidiBuffer expected;
    // The callback empties the buffer it is given, so the same events are added again to a second
    // one to recover their sorted order.
    for (int i = 0; i < 600; ++i)
        expected.addEvent(juce::MidiMessage::noteOn(1, i % 128, static_cast<juce::uint8>(1 + i / 128)), i % 512);
    int k = 0;
    for (const auto m : expected) {
        if (k == 512)
            break;
        EXPECT_EQ(p->midiEvents[static_cast<std::size_t>(k)].sampleOffset, m.samplePosition);
        EXPECT_EQ(p->midiEvents[static_cast<std::size_t>(k)].note, m.getMessage().getNoteNumber());
        ++k;
    }
}

struct TransportCase {
    const char* what;
    bool playHead;
    HostPosition at;
    // What the engine saw for the second chunk of a block of two (chunk 256 at 48 kHz).
    bool playing;
    // A playing host moves on by one chunk, 7000 + 256 = 7256, while a stopped one stays at 7000.
    // Without a host time the position is 0.
    std::int64_t samplePosition;
    bool tempoValid;
    double bpm, ppq, barStart;
    int numerator, denominator;
    bool liveLead;
    bool snapshot; // the host snapshot atomics were written
};

TEST_F(AudioCallback, ThePlayHeadBecomesEachChunksTransport) {
    using Sig = juce::AudioPlayHead::TimeSignature;
    // At 120 bpm a quarter note lasts 24000 samples, so the second chunk begins 256 / 24000, about
    // 0.0107 quarter notes, after the block does.
    const double beat256 = 256.0 / (kRate * 60.0 / 120.0);
    // The rows show which host fields depend on each other. Playing counts when a time comes with
    // it. Tempo needs quarter notes and a plausible bpm, otherwise the engine sees 120 bpm at
    // position 0. The snapshot needs both a valid tempo and a time. The lead counts as live unless
    // the host is playing with a time.
    const TransportCase cases[] = {
        {"no play head", false, {}, false, 0, false, 120.0, 0.0, 0.0, 4, 4, true, false},
        {"a play head without a position", true, {}, false, 0, false, 120.0, 0.0, 0.0, 4, 4, true, false},
        {"time but not playing, as the standalone wrapper gives", true, {.time = 7000}, false, 7000, false, 120.0,
         0.0, 0.0, 4, 4, true, false},
        {"playing without time", true, {.playing = true}, false, 0, false, 120.0, 0.0, 0.0, 4, 4, true, false},
        {"playing with time", true, {.time = 7000, .playing = true}, true, 7256, false, 120.0, 0.0, 0.0, 4, 4, false,
         false},
        {"playing with tempo and bars", true,
         {.time = 7000, .playing = true, .bpm = 120.0, .ppq = 3.0, .barStart = 2.0, .signature = Sig{3, 8}}, true,
         7256, true, 120.0, 3.0 + beat256, 2.0, 3, 8, false, true},
        {"stopped with tempo: the quarter notes stay put", true,
         {.time = 7000, .bpm = 120.0, .ppq = 3.0}, false, 7000, true, 120.0, 3.0, 0.0, 4, 4, true, true},
        {"a tempo of 1 bpm does not count", true, {.time = 7000, .playing = true, .bpm = 1.0, .ppq = 3.0}, true, 7256,
         false, 120.0, 0.0, 0.0, 4, 4, false, false},
        {"tempo without quarter notes does not count", true, {.time = 7000, .playing = true, .bpm = 90.0}, true, 7256,
         false, 120.0, 0.0, 0.0, 4, 4, false, false},
        {"a time signature of 0/0 is raised to 1/1", true,
         {.time = 0, .playing = true, .bpm = 120.0, .ppq = 0.0, .signature = Sig{0, 0}}, true, 256, true, 120.0,
         beat256, 0.0, 1, 1, false, true},
        {"tempo without time keeps the old snapshot", true, {.bpm = 100.0, .ppq = 1.0}, false, 0, true, 100.0, 1.0,
         0.0, 4, 4, true, false},
    };
    for (const TransportCase& c : cases) {
        SCOPED_TRACE(c.what);
        auto p = prepared(256);
        // A mark that no case reports as tempo: if it is still there after the block, the snapshot
        // was not written.
        p->hostBpm.store(-1.0);
        FakePlayHead head;
        head.at = c.at;
        // A position with nothing set would still report "not playing", so the row for a play head
        // without a position has to switch reporting off altogether.
        head.reports = c.playHead && (c.at.time || c.at.playing || c.at.bpm || c.at.ppq);
        if (c.playHead)
            p->setPlayHead(&head);
        // Two chunks of 256. The engine keeps the transport of the last one, so the checks below
        // can see whether the position was advanced inside the block.
        run(*p, 512);

        const TransportInfo& t = p->engine.transport;
        EXPECT_TRUE(t.positionValid);
        EXPECT_EQ(t.playing, c.playing);
        EXPECT_EQ(t.samplePosition, c.samplePosition);
        EXPECT_EQ(t.tempoValid, c.tempoValid);
        EXPECT_DOUBLE_EQ(t.bpm, c.bpm);
        EXPECT_NEAR(t.ppqPosition, c.ppq, 1e-12);
        EXPECT_DOUBLE_EQ(t.barStartPpq, c.barStart);
        EXPECT_EQ(t.timeSigNumerator, c.numerator);
        EXPECT_EQ(t.timeSigDenominator, c.denominator);
        EXPECT_EQ(p->liveLead.load(), c.liveLead);
        if (c.snapshot) {
            EXPECT_DOUBLE_EQ(p->hostBpm.load(), c.bpm);
            // The snapshot holds the values as the host gave them for the start of the block, not
            // advanced to the second chunk: with 3.0 reported, the engine ends at about 3.0107
            // while hostPpq stays 3.0.
            EXPECT_DOUBLE_EQ(p->hostPpq.load(), *c.at.ppq);
            EXPECT_DOUBLE_EQ(p->hostBarStartPpq.load(), c.barStart);
            EXPECT_EQ(p->hostTimeSamples.load(), *c.at.time);
            EXPECT_EQ(p->hostTimeSigNumerator.load(), c.numerator);
            EXPECT_EQ(p->hostTimeSigDenominator.load(), c.denominator);
        } else {
            EXPECT_DOUBLE_EQ(p->hostBpm.load(), -1.0);
        }
    }
}

TEST_F(AudioCallback, TheLeadPositionMovesBackToTheLoopStartWhileTheHostLoopsOverIt) {
    struct Case {
        const char* what;
        double ppq;
        bool looping;
        std::int64_t time;
        std::int64_t expected;
    };
    // The distance moved back is the time since the loop start. At 120 bpm, quarter note 10 is 2
    // quarters past the start at 8, so 2 * 24000 = 48000 samples come off and 1000000 becomes
    // 952000. In the last row 40000 - 48000 would be negative, so the position is left alone.
    const Case cases[] = {
        {"inside the loop", 10.0, true, 1000000, 952000},
        {"at the loop start", 8.0, true, 1000000, 1000000},
        {"at the loop end (excluded)", 16.0, true, 1000000, 1000000},
        {"loop points but not looping", 10.0, false, 1000000, 1000000},
        {"a loop start before time 0", 10.0, true, 40000, 40000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto p = prepared(512);
        FakePlayHead head;
        head.at = {.time = c.time, .playing = true, .bpm = 120.0, .ppq = c.ppq};
        // The loop covers quarter notes 8 to 16, start included and end excluded. At 16 the
        // position is already outside, or it would move back by 8 quarters, 192000 samples.
        head.at.loop = juce::AudioPlayHead::LoopPoints{8.0, 16.0};
        head.at.looping = c.looping;
        p->setPlayHead(&head);
        run(*p, 512);
        EXPECT_EQ(p->leadPosition, c.expected);
    }
}

TEST_F(AudioCallback, ABlockOfNoSamplesSkipsTheEngineButStillReadsTheTransport) {
    auto p = prepared(512);
    FakePlayHead head;
    head.at = {.time = 96000, .playing = true, .bpm = 100.0, .ppq = 4.0};
    p->setPlayHead(&head);
    juce::MidiBuffer midi;
    midi.addEvent(juce::MidiMessage::noteOn(1, 70, static_cast<juce::uint8>(100)), 0);
    // A host may send an empty block to deliver parameters or transport alone. There is no chunk
    // to hand to the engine, yet the lead position and the host snapshot must still be brought up
    // to date.
    run(*p, 0, midi);

    EXPECT_EQ(p->engine.samplesIn, 0);
    EXPECT_FALSE(p->liveLead.load());
    EXPECT_EQ(p->leadPosition, 96000);
    EXPECT_EQ(p->hostTimeSamples.load(), 96000);
    EXPECT_DOUBLE_EQ(p->hostBpm.load(), 100.0);
    EXPECT_TRUE(midi.isEmpty());
    // The block's note is lost: the next block does not bring it back.
    run(*p, 512);
    EXPECT_FALSE(p->engine.heldNotes.test(70));
}

TEST_F(AudioCallback, TheChoirIsSilencedWhileBypassedOrWhileATakeIsCaptured) {
    auto p = prepared(512);
    p->setParam("choirlevel", -3.0f);
    run(*p, 512);
    // The level is read from the engine's incoming parameters, so this tests what the callback
    // passes on and not how the engine fades to it.
    EXPECT_FLOAT_EQ(p->engine.incomingParams.choirlevel, -3.0f);

    p->setParam("bypass", 1.0f);
    run(*p, 512);
    EXPECT_FLOAT_EQ(p->engine.incomingParams.choirlevel, -60.0f);
    EXPECT_EQ(p->engine.samplesIn, 1024); // the engine still runs

    // Bypass is lifted first, so the -60 dB seen next can come from the take alone.
    p->setParam("bypass", 0.0f);
    startTake(*p);
    run(*p, 512);
    EXPECT_FLOAT_EQ(p->engine.incomingParams.choirlevel, -60.0f);
    p->learnState.store(0);
    // The level returns to -3 dB without being set again, so silencing changes the values handed
    // to the engine and not the user's parameter.
    run(*p, 512);
    EXPECT_FLOAT_EQ(p->engine.incomingParams.choirlevel, -3.0f);
}

TEST_F(AudioCallback, AnUntimedTakeAppendsTheMonoMixOfEveryBlockFromTimeZero) {
    auto p = prepared(256);
    // Room for 180 seconds at the prepared rate, reserved in prepareToPlay so that appending needs
    // no allocation in the callback.
    EXPECT_EQ(p->captureBuffer.size(), static_cast<std::size_t>(180 * 48000));
    startTake(*p);
    // Left 0.5, right 0.1: the take holds their mean.
    juce::AudioBuffer<float> buffer(2, 600);
    juce::FloatVectorOperations::fill(buffer.getWritePointer(0), 0.5f, 600);
    juce::FloatVectorOperations::fill(buffer.getWritePointer(1), 0.1f, 600);
    juce::MidiBuffer midi;
    p->processBlock(buffer, midi);

    EXPECT_EQ(p->learnState.load(), 1);
    // With no play head there is no host time to tie the take to, so it is placed at 0.
    EXPECT_EQ(p->captureHostStart.load(), 0);
    ASSERT_EQ(p->captureLength.load(), 600);
    for (int i = 0; i < 600; ++i)
        ASSERT_FLOAT_EQ(p->captureBuffer[static_cast<std::size_t>(i)], 0.3f) << i;
}

// A play head with a time that never plays (as the standalone wrapper's is) in a host: the take waits.
TEST_F(AudioCallback, UnderAPlayHeadThatNeverPlaysATimedTakeNeverAppendsAndWaitsForTheButton) {
    auto p = prepared(512);
    FakePlayHead head;
    head.at.time = 0;
    p->setPlayHead(&head);
    startTake(*p);
    for (int b = 0; b < 200; ++b) { // two seconds
        // The time moves on without a break, so the cause of the waiting is the missing playing
        // flag and not a jump.
        head.at.time = b * 512;
        run(*p, 512, 0.2f);
    }
    EXPECT_EQ(p->captureLength.load(), 0);
    EXPECT_EQ(p->learnState.load(), 1);
    EXPECT_TRUE(p->liveLead.load());
}

// In the standalone application the same play head (or any other) does not hold the take back: it is captured
// untimed from the press, every block appended from time 0, jumps and stops of the host time ignored.
TEST_F(AudioCallback, InTheStandaloneApplicationATakeIsCapturedUntimedFromThePress) {
    struct Case {
        const char* name;
        bool playing;
        std::int64_t jumpEvery; // blocks between jumps of the host time, 0 for none
    };
    const Case cases[] = {
        {"the standalone wrapper's play head: a time, never playing", false, 0},
        {"a play head that plays and jumps", true, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The type is read when the next processor is constructed, so it must be set before
        // prepared() and put back right after it. Left at standalone, it would also apply to
        // processors made later, including the one that has to behave as in a host at the end of
        // this test.
        juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Standalone);
        auto p = prepared(512);
        juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
        ASSERT_TRUE(p->capturesUntimed());
        FakePlayHead head;
        head.at.playing = c.playing;
        p->setPlayHead(&head);
        startTake(*p);
        std::int64_t time = 1000000;
        for (int b = 0; b < 200; ++b) { // two seconds
            // In the second case the time leaps a further second at blocks 0, 7, 14 and so on. A
            // timed take would end at the first leap after it began; here all 200 blocks must be
            // appended.
            time += 512 + (c.jumpEvery > 0 && b % c.jumpEvery == 0 ? 48000 : 0);
            head.at.time = time;
            run(*p, 512, 0.2f);
        }
        EXPECT_EQ(p->learnState.load(), 1);
        // The host time is past 1000000 from the first block on, so a start of 0 shows that it was
        // not used.
        EXPECT_EQ(p->captureHostStart.load(), 0);
        ASSERT_EQ(p->captureLength.load(), 200 * 512);
        EXPECT_FLOAT_EQ(p->captureBuffer[0], 0.2f);
        EXPECT_FLOAT_EQ(p->captureBuffer[200 * 512 - 1], 0.2f);
    }
    auto host = prepared(512);
    EXPECT_FALSE(host->capturesUntimed()) << "a processor in a host keeps the timed rules";
}

// A timed take driven block by block: each step is the host time of the next block (or none while stopped).
struct TakeStep {
    std::int64_t time;
    bool playing;
};

TEST_F(AudioCallback, ATimedTakeFollowsTheHostAndEndsWhenItJumpsOrStopsAfterHalfASecond) {
    struct Case {
        const char* what;
        std::vector<TakeStep> steps;
        int state;
        int length;
    };
    // Blocks of 4800 samples (0.1 s) from host time 100000.
    const auto playFor = [](int blocks, std::int64_t from) {
        std::vector<TakeStep> steps;
        for (int b = 0; b < blocks; ++b)
            steps.push_back({from + b * 4800, true});
        return steps;
    };
    const auto joined = [](std::vector<TakeStep> a, const std::vector<TakeStep>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const auto stopped = [](int blocks, std::int64_t at) { return std::vector<TakeStep>(blocks, {at, false}); };
    // After two blocks the take expects time 109600: 109602 is still accepted, 109603 ends it.
    // What a stop does depends on the length so far: four blocks are 19200 samples, below the
    // 24000 of half a second, so the take waits, while six blocks are 28800 and it ends. A waiting
    // take expects to resume at 119200, where it left off.
    const Case cases[] = {
        {"plays on", playFor(5, 100000), 1, 5 * 4800},
        {"a jump of 3 samples ends it without that block",
         joined(playFor(2, 100000), {{100000 + 2 * 4800 + 3, true}}), 3, 2 * 4800},
        {"a jump of 2 samples is accepted", joined(playFor(2, 100000), {{100000 + 2 * 4800 + 2, true}}), 1,
         3 * 4800},
        {"a jump backwards ends it", joined(playFor(2, 100000), {{100000, true}}), 3, 2 * 4800},
        {"stopped after 0.4 s the take waits", joined(playFor(4, 100000), stopped(10, 100000 + 4 * 4800)), 1,
         4 * 4800},
        {"and goes on where the host resumes exactly",
         joined(joined(playFor(4, 100000), stopped(10, 100000 + 4 * 4800)), playFor(2, 100000 + 4 * 4800)), 1,
         6 * 4800},
        {"but ends where it resumes elsewhere",
         joined(joined(playFor(4, 100000), stopped(10, 100000 + 4 * 4800)), playFor(2, 500000)), 3, 4 * 4800},
        {"stopped after 0.6 s it ends in the first stopped block", joined(playFor(6, 100000), stopped(1, 0)), 3,
         6 * 4800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto p = prepared(4800);
        FakePlayHead head;
        p->setPlayHead(&head);
        startTake(*p);
        // Steps after the end are still run: with a resume at 500000 the first block ends the
        // take, and the second must not add to it.
        for (const TakeStep& step : c.steps) {
            head.at.time = step.time;
            head.at.playing = step.playing;
            run(*p, 4800, 0.25f);
        }
        EXPECT_EQ(p->learnState.load(), c.state);
        EXPECT_EQ(p->captureLength.load(), c.length);
        // The start is the time of the first block captured while playing, and neither a stop, a
        // resume nor the end of the take changes it.
        EXPECT_EQ(p->captureHostStart.load(), 100000);
    }
}

TEST_F(AudioCallback, AFullBufferEndsTheTakeWithExactlyItsCapacity) {
    auto p = prepared(512);
    const int size = static_cast<int>(p->captureBuffer.size());
    startTake(*p);
    // This has to follow startTake, which sets the length to 0. It puts the take 100 samples short
    // of full without running three minutes of blocks; of the next 512 samples, 100 fit and the
    // rest are cut off.
    p->captureLength.store(size - 100);
    run(*p, 512, 0.5f);
    EXPECT_EQ(p->learnState.load(), 3);
    EXPECT_EQ(p->captureLength.load(), size);
    EXPECT_FLOAT_EQ(p->captureBuffer.back(), 0.5f);
}

TEST_F(AudioCallback, ADeviceRestartKeepsAWaitingOrCapturedTakeAndItsMemory) {
    for (const int state : {1, 2, 3}) {
        SCOPED_TRACE(state);
        auto p = prepared(512);
        startTake(*p);
        run(*p, 512, 0.4f);
        // The state is set after the block has run, because the samples are captured in state 1;
        // the restart then meets the same 512 samples in each of the three states.
        p->learnState.store(state);
        const float* before = p->captureBuffer.data();
        const std::size_t size = p->captureBuffer.size();

        p->prepareToPlay(96000.0, 256);

        // The same address means the vector was neither reallocated nor replaced, so a pointer
        // into the take stays valid across the restart. The size also stays that of the old rate,
        // 180 * 48000, although the processor now runs at 96 kHz.
        EXPECT_EQ(p->captureBuffer.data(), before);
        EXPECT_EQ(p->captureBuffer.size(), size);
        EXPECT_EQ(p->captureLength.load(), 512);
        EXPECT_FLOAT_EQ(p->captureBuffer[511], 0.4f);
        EXPECT_EQ(p->learnState.load(), state);
        EXPECT_EQ(p->sampleRate, 96000.0);
    }
    // Idle, the buffer follows the new rate.
    auto p = prepared(512);
    p->prepareToPlay(96000.0, 256);
    EXPECT_EQ(p->captureBuffer.size(), static_cast<std::size_t>(180 * 96000));
}

TEST_F(AudioCallback, TheReportedLatencyIsTheLeadDelayPlusTheEnginesLagAndIsReportedOnChange) {
    struct LatencyListener final : juce::AudioProcessorListener {
        void audioProcessorParameterChanged(juce::AudioProcessor*, int, float) override {}
        void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails& details) override {
            // Other change notices, such as those for parameter info, are ignored so that the
            // count covers latency reports alone.
            if (details.latencyChanged)
                ++changes;
        }
        int changes = 0;
    };
    struct Case {
        double rate;
        int block;
        int latency;
    };
    // The lead delay is 0.09 s, which is 4320 samples at 48 kHz. The engine block of 128 is added,
    // and a host block shorter than that adds the difference: 128 - 100 = 28 gives 3969 + 128 + 28
    // = 4125. The first two rows both come to 4448, so the second must cause no report.
    const Case cases[] = {
        {48000.0, 512, 4320 + 128},      // host block above the engine block: no slack
        {48000.0, 128, 4320 + 128},      // equal
        {48000.0, 64, 4320 + 128 + 64},  // shorter: the engine waits 64 more
        {44100.0, 100, 3969 + 128 + 28}, // 0.09 s at 44.1 kHz
        {96000.0, 512, 8640 + 256},      // the engine block doubles above 60 kHz
    };
    QuillmoraProcessor p;
    LatencyListener listener;
    static_cast<juce::AudioProcessor&>(p).addListener(&listener);
    int expectedChanges = 0;
    // The latency before the first prepareToPlay is the starting point, so the first case counts
    // as a change only if it differs from what the constructor left.
    int last = p.getLatencySamples();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        SCOPED_TRACE(c.block);
        p.prepareToPlay(c.rate, c.block);
        EXPECT_EQ(p.getLatencySamples(), c.latency);
        expectedChanges += c.latency != last ? 1 : 0;
        last = c.latency;
        // The count is compared right after prepareToPlay, so the report has to be made within
        // that call and not later.
        EXPECT_EQ(listener.changes, expectedChanges);
    }
    p.prepareToPlay(96000.0, 512); // unchanged: no report
    EXPECT_EQ(listener.changes, expectedChanges);
    // The listener is declared after the processor and destroyed before it, so it must be taken
    // off the list while it still exists.
    static_cast<juce::AudioProcessor&>(p).removeListener(&listener);
}

TEST_F(AudioCallback, AMonoMainOutputCarriesTheMeanOfTheChoirPair) {
    // Two processors fed the same lead: one with a stereo main output, one with a mono main output and input.
    auto stereo = std::make_unique<QuillmoraProcessor>();
    auto mono = std::make_unique<QuillmoraProcessor>();
    auto layout = mono->getBusesLayout();
    layout.inputBuses.getReference(0) = juce::AudioChannelSet::mono();
    layout.outputBuses.getReference(0) = juce::AudioChannelSet::mono();
    // The layout has to be set before prepareToPlay, which prepares the processor for the buses
    // that are then enabled.
    ASSERT_TRUE(mono->setBusesLayout(layout));
    stereo->prepareToPlay(kRate, 512);
    mono->prepareToPlay(kRate, 512);

    double energy = 0.0;
    // 40 blocks are 20480 samples. The latency at this setting is 4448, so the first eight blocks
    // may be silent and the rest carry the choir mix.
    for (int b = 0; b < 40; ++b) {
        juce::AudioBuffer<float> s(2, 512), m(1, 512);
        for (int i = 0; i < 512; ++i) {
            // The phase is computed from the running sample number, so the sine goes on across
            // block borders without a click.
            const float x = 0.3f * std::sin(2.0f * juce::MathConstants<float>::pi * 220.0f *
                                            static_cast<float>(b * 512 + i) / 48000.0f);
            s.setSample(0, i, x);
            s.setSample(1, i, x);
            m.setSample(0, i, x);
        }
        juce::MidiBuffer none;
        stereo->processBlock(s, none);
        mono->processBlock(m, none);
        for (int i = 0; i < 512; ++i) {
            // Both processors must turn the same input into the same choir for this to hold, so
            // the test also depends on the engine being deterministic.
            const float mean = 0.5f * (s.getSample(0, i) + s.getSample(1, i));
            ASSERT_NEAR(m.getSample(0, i), mean, 1e-6f) << b << " " << i;
            energy += mean * mean;
        }
    }
    EXPECT_GT(energy, 1e-3); // the lead is heard in the choir mix, so the comparison is not of silence
}

TEST_F(AudioCallback, EveryEnabledBusReceivesItsOwnPairOfTheEngine) {
    // All seven outputs and the side chain against a processor with only the choir, the lead and the side
    // chain: the buses both have carry the same signal, so each pair went to its own bus.
    const auto withBuses = [](bool all) {
        auto p = std::make_unique<QuillmoraProcessor>();
        auto layout = p->getBusesLayout();
        layout.inputBuses.getReference(1) = juce::AudioChannelSet::stereo();
        // Output 0 keeps its default layout. Output 6 stays enabled in both processors because it
        // carries the lead; disabling 1 to 5 moves its channels from 12 and 13 down to 2 and 3.
        for (int k = 1; k < 7; ++k)
            layout.outputBuses.getReference(k) =
                all || k == 6 ? juce::AudioChannelSet::stereo() : juce::AudioChannelSet::disabled();
        EXPECT_TRUE(p->setBusesLayout(layout));
        p->prepareToPlay(kRate, 512);
        return p;
    };
    auto all = withBuses(true);
    auto few = withBuses(false);
    ASSERT_EQ(all->getTotalNumOutputChannels(), 14);
    ASSERT_EQ(few->getTotalNumOutputChannels(), 4);

    double leadEnergy = 0.0;
    for (int b = 0; b < 40; ++b) {
        juce::AudioBuffer<float> a(14, 512), f(4, 512);
        // The loop below writes the four input channels; the other ten would otherwise hold
        // uninitialised memory.
        a.clear();
        f.clear();
        for (int i = 0; i < 512; ++i) {
            const float t = static_cast<float>(b * 512 + i) / 48000.0f;
            const float lead = 0.3f * std::sin(2.0f * juce::MathConstants<float>::pi * 330.0f * t);
            const float side = 0.2f * std::sin(2.0f * juce::MathConstants<float>::pi * 110.0f * t);
            // Channels 0 and 1 are the main input, 2 and 3 the side chain. The outputs overwrite
            // them in place, so in the smaller layout the lead comes out where the side chain went
            // in. The two sines differ in pitch and level, so a side chain left in the buffer
            // would not pass for the lead.
            for (auto* buffer : {&a, &f}) {
                buffer->setSample(0, i, lead);
                buffer->setSample(1, i, lead);
                buffer->setSample(2, i, side);
                buffer->setSample(3, i, side);
            }
        }
        juce::MidiBuffer none;
        all->processBlock(a, none);
        few->processBlock(f, none);
        for (int i = 0; i < 512; ++i) {
            for (int c = 0; c < 2; ++c)
                ASSERT_FLOAT_EQ(a.getSample(c, i), f.getSample(c, i)) << "choir " << c;
            for (int c = 0; c < 2; ++c)
                ASSERT_FLOAT_EQ(a.getSample(12 + c, i), f.getSample(2 + c, i)) << "lead " << c;
            leadEnergy += a.getSample(12, i) * a.getSample(12, i);
        }
    }
    EXPECT_GT(leadEnergy, 1e-3);
}

TEST_F(AudioCallback, TheCallbackAllocatesNothing) {
    auto p = std::make_unique<QuillmoraProcessor>();
    test::stopWorker(*p);
    auto layout = p->getBusesLayout();
    layout.inputBuses.getReference(1) = juce::AudioChannelSet::stereo();
    for (int k = 1; k < 7; ++k)
        layout.outputBuses.getReference(k) = juce::AudioChannelSet::stereo();
    ASSERT_TRUE(p->setBusesLayout(layout));
    p->prepareToPlay(kRate, 256);

    FakePlayHead head;
    // Quarter note 9 lies inside the loop set below and the twelve blocks advance it by less than
    // half a quarter, so the loop handling runs in all of them.
    head.at = {.time = 0, .playing = true, .bpm = 120.0, .ppq = 9.0, .signature = signature(3, 4)};
    head.at.loop = juce::AudioPlayHead::LoopPoints{8.0, 16.0};
    head.at.looping = true;
    p->setPlayHead(&head);
    startTake(*p);

    // Everything a block can bring, built before counting: MIDI of every kind with a system-exclusive message
    // among it, more events than fit, and a learned vocal waiting to be adopted.
    const int channels = p->getTotalNumOutputChannels();
    std::vector<juce::AudioBuffer<float>> buffers;
    std::vector<juce::MidiBuffer> midis(12);
    for (int b = 0; b < 12; ++b) {
        buffers.emplace_back(channels, 1024);
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < 1024; ++i)
                buffers.back().setSample(c, i, 0.2f * std::sin(0.01f * static_cast<float>(b * 1024 + i + c)));
        juce::MidiBuffer& midi = midis[static_cast<std::size_t>(b)];
        // With its start and end bytes this message is 42 bytes long, more than a
        // juce::MidiMessage stores inline, so building a message object from it in the callback
        // would allocate. It sits at sample 3, behind three short events, and is therefore met
        // well before the limit of 512.
        const juce::uint8 sysex[40] = {};
        midi.addEvent(juce::MidiMessage::createSysExMessage(sysex, 40), 3);
        for (int i = 0; i < 560; ++i)
            midi.addEvent(i % 3 == 0 ? juce::MidiMessage::noteOn(1, 40 + i % 40, static_cast<juce::uint8>(90))
                          : i % 3 == 1 ? juce::MidiMessage::noteOff(1, 40 + i % 40)
                                       : juce::MidiMessage::controllerEvent(1, 64, i % 128),
                          i % 1024);
    }
    // Published before counting starts, so the allocation made here is not counted but the
    // callback's switch to the new audio is.
    auto vocal = std::make_unique<QuillmoraProcessor::PlayerAudio>();
    vocal->samples.assign(48000, 0.1f);
    p->playerSwap.publish(std::move(vocal));

    std::size_t count = 0;
    {
        // Counting covers this inner scope alone. The result is copied out before any EXPECT macro
        // runs, since those may allocate themselves.
        const test::AllocationCounter counter;
        for (int b = 0; b < 12; ++b) {
            head.at.time = b * 1024;
            head.at.ppq = 9.0 + b * 1024 / 24000.0;
            // Block 6 should start at 6144 but reports 11144. The six blocks before it were
            // appended, so the length checked at the end is 6 * 1024, and both the appending and
            // the ending of a take fall inside the count.
            if (b == 6)
                head.at.time = *head.at.time + 5000; // the host jumps: the take ends
            // processBlock is called directly because run() allocates an audio buffer on every
            // call, which would be counted.
            p->processBlock(buffers[static_cast<std::size_t>(b)], midis[static_cast<std::size_t>(b)]);
        }
        count = counter.count();
    }
    EXPECT_EQ(count, 0u);
    // The published vocal is now the current one, which shows that the swap took place inside the
    // counted blocks and was not merely left waiting.
    EXPECT_EQ(p->playerSwap.current()->samples.size(), 48000u);
    EXPECT_EQ(p->learnState.load(), 3);
    EXPECT_EQ(p->captureLength.load(), 6 * 1024);
}

} // namespace
} // namespace quillmora

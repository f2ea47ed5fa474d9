#pragma once

// The listener check of an export: measures every stem of an export folder the way a mix engineer listens to
// it (loudness, true peak, air above 4 kHz, how left and right hold together in mono while singing and in the
// tail, clicks, consonant bursts, vibrato, and how late the choir's phrases and note changes come against the
// lead), and holds the figures against one table of bounds. Offline, on the caller's thread; every function
// keeps no state, and bad input (empty signals, a rate the analysis cannot use) gives neutral figures, never a
// crash.

#include <cstddef>
#include <string>
#include <vector>

namespace quillmora::listen {

// BS.1770 integrated loudness of one or more channels (K-weighting, 400 ms blocks every 100 ms, the absolute
// gate at -70 LUFS and the relative gate 10 LU below). Minus infinity when no block passes the gates.
double integratedLoudness(const std::vector<const std::vector<float>*>& channels, double rate);

// Peak of the signal oversampled four times (dBTP); minus infinity for silence.
double truePeakDb(const std::vector<float>& x, double rate);

// Energy above 4 kHz against the whole, in dB, of both channels over samples [from, to).
double highBandRatioDb(const std::vector<float>& l, const std::vector<float>& r, double rate, std::size_t from,
                       std::size_t to);

// How a left/right pair holds together over samples [from, to).
struct PairFigures {
    double correlation = 0.0;     // at zero lag, -1..1
    double monoDb = 0.0;          // level of (L + R) / 2 against the mean level of L and R (-3 dB: unrelated)
    double peakCorrelation = 0.0; // largest correlation within +-maxLagMs
    double peakLagMs = 0.0;       // its lag, positive when R comes after L
    bool measured = false;        // false when the window is empty or silent
};
PairFigures pairFigures(const std::vector<float>& l, const std::vector<float>& r, double rate, std::size_t from,
                        std::size_t to, double maxLagMs = 2.0);

// Clicks: samples whose second difference stands far above that of the signal around them (10 ms), and above
// -60 dBFS; clicks closer than 5 ms count once.
int countClicks(const std::vector<float>& x, double rate);

// Consonant bursts: rises of the energy above 4 kHz by 10 dB or more within 60 ms, within 40 dB of the
// window's loudest, at least 60 ms apart, over samples [from, to) of the mono sum.
int countBursts(const std::vector<float>& l, const std::vector<float>& r, double rate, std::size_t from,
                std::size_t to);

// Vibrato of a pitch track (Hz per 10 ms frame, 0 unvoiced) over its held stretches of 600 ms or more.
struct VibratoFigures {
    double rateHz = 0.0;
    double depthCents = 0.0; // amplitude: half the swing
    int stretches = 0;
};
VibratoFigures vibrato(const std::vector<float>& hz);

// Lags of a voice against the lead, ms, positive when the voice comes later.
struct LagFigures {
    double median = 0.0, spread = 0.0, least = 0.0, most = 0.0;
    int count = 0;
};
// Legato note changes (the midpoint of each pitch move of 70 cents or more) of the lead, each matched with the
// voice's nearest move within -200..+300 ms. Both tracks are 10 ms frames.
LagFigures noteChangeLag(const std::vector<float>& leadHz, const std::vector<float>& voiceHz);
// Phrase onsets of the lead (its level rising within 30 dB of its peak after 250 ms below), each matched with
// the voice's entry in -200..+400 ms; both are timed at the first frame within 20 dB of the loudest of the half
// second after it. Levels are dB per 10 ms frame.
LagFigures phraseOnsetLag(const std::vector<float>& leadDb, const std::vector<float>& voiceDb);

// Level in dB of each 10 ms frame of the mean of the given channels (-200 for silence).
std::vector<float> frameLevels(const std::vector<const std::vector<float>*>& channels, double rate);

// Pitch per 10 ms frame of the mean of the given channels.
std::vector<float> pitchTrack(const std::vector<const std::vector<float>*>& channels, double rate);

// Every figure of one stem.
struct StemFigures {
    std::string name;
    bool section = false; // a section's stem (not the full choir, the room or the lead on stage)
    double lufs = 0.0, truePeak = 0.0, highBand = 0.0;
    double broken = 0.0; // samples of the file that were not numbers
    PairFigures singing, tail, tailMid; // tailMid: the tail in 500-2000 Hz
    int clicks = 0, bursts = 0;
    VibratoFigures vib;
    LagFigures onset, change;
};

// One row of the bounds: the figure (as printed), which stems it holds for, its range, and whether it is
// checked yet.
struct Bound {
    const char* figure;
    const char* stems; // "all", "sections", or one stem's name
    double low, high;
    bool on;
    const char* why;
};
const std::vector<Bound>& bounds();

// The value of a figure for a stem; false when the stem has no such figure (a lag without a lead, a tail
// that was not measured, a lag with fewer than three matches).
bool figureOf(const StemFigures& stem, const std::string& figure, double& value);
// Figures across stems: "section loudness spread" (LU between the loudest and the quietest section).
bool spreadOf(const std::vector<StemFigures>& stems, const std::string& figure, double& value);

// Measures an export folder (every "* - NAME.wav" in it). The lead, when given, is aligned by trim as the
// export does (the stems' first sample is lead sample -trim when trim is negative; trim silent samples precede
// the lead when positive). Returns false with a message when the folder holds no stem that can be read.
bool measureFolder(const std::string& folder, const std::string& leadPath, long long trim,
                   std::vector<StemFigures>& out, std::string& error);

// Prints the figures and checks them against the bounds; returns the number of figures out of bounds.
int report(const std::vector<StemFigures>& stems, bool haveLead);

} // namespace quillmora::listen

#pragma once

// The timbre profiles of the trained studio singers, read from "profiles.qvw" in the voices folder: who each
// singer is (name, source, kind of voice, median note), content classes as centroids in the 768-value content
// space, and for every singer a table of 128-value spectral envelopes by content class and pitch band with a
// loudness slope. The render classifies content frames of the lead, casts singers from the list and reshapes
// voices toward a singer's envelope for a frame's class, pitch and loudness.
//
// The file comes from the voices folder, so its meta and tensor shapes are checked against each other at load:
// afterwards every row that `classify` and `envelope` can reach lies inside its tensor. After `load` the object
// is read-only and is used by many studio workers at once without a lock.

#include "studio/WeightFile.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quillmora::studio {

struct SingerInfo {
    std::string name;
    std::string source;     // where the recordings came from
    std::uint8_t kind = 0;  // 0 woman, 1 man, 2 child
    float median = 60.0f;   // median note, MIDI note number
};

class TimbreProfiles {
public:
    static constexpr int kBins = 128;
    static constexpr int kMaxPitchBands = 1024;

    WeightFile file;
    std::vector<SingerInfo> singers;
    std::vector<float> centroidNorms; // squared length of each class centroid
    int classes = 64;
    int pitchLo = 33; // MIDI note where pitch band 1 starts
    int pitchW = 3;   // band width in semitones
    int pitchN = 19;  // pitched bands; band 0 is unpitched
    bool loaded = false;

    TimbreProfiles() = default;
    TimbreProfiles(int classes, int pitchLo, int pitchW, int pitchN)
        : classes(classes), pitchLo(pitchLo), pitchW(pitchW), pitchN(pitchN) {}
    TimbreProfiles(const TimbreProfiles&) = delete;
    TimbreProfiles& operator=(const TimbreProfiles&) = delete;

    // Reads the file. On failure returns false with `err` set: the weight file's own message, or the path
    // followed by ": not a timbre profile file" (no singers, no "table" or no "centroids"), ": class count out
    // of range", ": pitch bands out of range" or ": weight <name> has the wrong shape".
    bool load(const std::string& path, std::string& err);

    // The class (0..classes-1) whose centroid is nearest to the content frame x (as many floats as the
    // centroids' width); ties go to the lower class, and 0 when no score is a number.
    int classify(const float* x) const;

    // The 128-value envelope of singer `singer` (below singers.size()) for class `cls` (below classes) at pitch
    // `hz` (0 or less: unpitched) and `loudness`. Throws std::runtime_error("missing weight <name>") when the
    // file lacks "counts", "class_mean", "slope" or "loud_ref" and this call needs it.
    void envelope(int singer, int cls, float hz, float loudness, float* out) const;

    // The pitch band of `hz`: 0 unpitched (60 Hz or less, or not a number), else 1..pitchN.
    int band(float hz) const noexcept;
};

} // namespace quillmora::studio

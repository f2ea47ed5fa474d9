#pragma once

// Everything the studio render needs from disk, loaded once per process: the content encoder and the timbre
// profiles (required), and, when available, the AI singers with their chunk cache, the content model and the
// vowel table. Also where those files live: the voices folder and the cache root of the product folder set
// by `setStudioProduct`.
//
// Loading runs on the processor's background threads, serialised by the processor's shared loader; afterwards
// the record is shared by every render and only read, except inside `aiSinger` and `aiContent`, which lock
// their own model calls and count with atomics.

#include "studio/AiContent.h"
#include "studio/AiSinger.h"
#include "studio/ContentEncoder.h"
#include "studio/TimbreProfiles.h"
#include "studio/WeightFile.h"

#include <string>

namespace quillmora::studio {

inline constexpr const char* kNoTrainedSingersMessage = "this edition sings with the lead's own voice, re-shaped";

// The product-and-version folder name used in every studio path ("Pellavine 2" until set) and whether this
// edition has trained AI singers. The trained flag is the one the choir engine's live harmony reads.
void setStudioProduct(const std::string& folderName, bool trainedSingers);
std::string studioProductFolder();
bool studioTrainedSingers();

// QUILLMORA_STUDIO_VOICES when set and not empty; else the user's Voices folder of the product when it holds
// content.qvw and profiles.qvw, else the computer-wide one when that does, else the user's.
std::string studioVoicesFolder();
// The product's cache folder: compiled models and the default chunk cache ("chunks") live below it.
std::string studioCacheRoot();

class StudioVoices {
public:
    ContentEncoder encoder;
    TimbreProfiles profiles{64, 33, 3, 19};
    AiSinger aiSinger;
    AiContent aiContent;
    WeightFile vowels;
    bool vowelsOk = false;
    // Why the AI singers are unavailable; empty when they loaded.
    std::string message;

    // True when the content encoder and the timbre profiles loaded from `folder`, whatever became of the
    // optional pieces; false with the reason in `err` otherwise.
    bool load(const std::string& folder, std::string& err);
};

} // namespace quillmora::studio

#pragma once

// The studio render's developer outputs, switched on by environment variables and never seen by users: the
// memory memo printed at each stage while profiling, and the dump of the cast parts (parts.json with every
// part's singer, kind, tract and pitch, and the guide WAVs) that the render writes after casting. Runs on the
// render's thread; printing and dumping never fail the render.

#include "studio/SlotAnalysis.h"
#include "studio/TimbreProfiles.h"

#include "engine/PhraseCache.h"

#include <string>
#include <vector>

namespace quillmora::studio {

// The variable exists, even with an empty value.
bool switchSet(const char* name) noexcept;
// The variable exists and is not empty; its value, else the empty text.
std::string switchText(const char* name);
// The integers of a switch's text as "%d,%d,..." reads them (each after optional white space and a sign,
// separated by single commas, anything after the last ignored), but without undefined behaviour: a value
// beyond the int range saturates. True when all `count` were read; `out` is then filled.
bool switchIntegers(const std::string& text, int* out, int count);
// One such integer, clamped into lo..hi; `fallback` when the text does not start with one.
int switchInteger(const std::string& text, int lo, int hi, int fallback);

// The process's resident memory and the most it has held so far, in units of 2^30 bytes, from
// /proc/self/status; both 0 when the figures cannot be read.
void memoryFigures(double& residentGb, double& peakGb);

// With QUILLMORA_STUDIO_PROFILE set: "  memory <label> <resident> GB (most so far <peak> GB)".
void memo(const char* label);

// "guide_07.wav" for slot 7: the name of a slot's guide WAV in the dump folder.
std::string guideFileName(int slot);

// The text of parts.json for the parts cast to `singers`, with the guide rate.
std::string partsJson(const std::vector<Part>& parts, const std::vector<SingerInfo>& singers, double leadRate);

// Writes parts.json into `folder` (created with its parents) and, unless `partsOnly`, each part's guide track
// under its guide file name. A file that cannot be written is skipped; false when the folder cannot be made.
bool dumpParts(const std::string& folder, const std::vector<Part>& parts, const std::vector<SingerInfo>& singers,
               const PhraseCache& guides, double leadRate, bool partsOnly);

// "slot_07.wav" for slot 7: the name of a slot's streamed track in the preview folder.
std::string previewFileName(int slot);
// Writes every part's track of the streamed cache, as it is now, into `folder` (created with its parents). A
// file that cannot be written is skipped; false when the folder cannot be made.
bool dumpPreview(const std::string& folder, const std::vector<Part>& parts, const PhraseCache& cache, double leadRate);

} // namespace quillmora::studio

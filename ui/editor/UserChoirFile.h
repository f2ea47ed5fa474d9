#pragma once
// A user choir on disk: the current choir (preset, variation, seed, every parameter a preset sets, the lead's
// place and where every singer stands) as one XML file with root PELLAVINE_CHOIR in the user-choir folder, and
// the way back from such a file to the processor.
//
// Message thread only: writing reads the processor's parameters and offsets, loading sets them.
//
// A user-choir file is outside input: it is read with the named helpers below, which accept leading digits and
// finite numbers only, so a damaged or hand-edited file can change the choir but never put a non-finite value
// into a parameter or a singer offset.

#include "app/processor/PluginProcessor.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <memory>

namespace quillmora::ui {

// The file's root element for the processor's current choir under `name` (taken as given, already trimmed).
std::unique_ptr<juce::XmlElement> userChoirXml(QuillmoraProcessor& processor, const juce::String& name);

// Writes the current choir under the trimmed `name` into the user-choir folder, creating the folder when missing.
// The file is named after the choir; when that file name already holds another choir (two names that differ only
// in characters a file name cannot carry), the next free "<name> 2", "<name> 3" ... is taken instead. After a
// successful write no other file carries the name. On success the processor's user-choir name and status text
// are set; a failed write changes neither and returns false.
bool saveUserChoir(QuillmoraProcessor& processor, const juce::String& name);

// Restores the first listed user choir named exactly `name`; false (and nothing changed) when there is none or
// its file does not parse.
bool loadUserChoir(QuillmoraProcessor& processor, const juce::String& name);

// The integer that the leading characters of `text` spell (blanks, an optional minus, digits), limited to
// lo..hi; 0 (limited) when there are no digits.
std::int64_t leadingInteger(const juce::String& text, std::int64_t lo, std::int64_t hi);

// `text` read as a double (0 when it is not a number) into `out`; false when the result is NaN or infinite.
bool finiteNumber(const juce::String& text, double& out);

// The singer offsets as the file stores them: "i:x:y;" for every singer not in its place, %g numbers.
juce::String singerOffsetsText(const QuillmoraProcessor& processor);

}  // namespace quillmora::ui

#pragma once

// The folder of the user's saved choirs, the list of the choirs in it, and the one reader of a choir file.
// A file in that folder may be damaged or written by anyone, so it is read through the checked XML path of
// the saved state, after a bound on its size. Message thread.

#include <juce_core/juce_core.h>

#include <memory>
#include <utility>
#include <vector>

namespace quillmora {

// Only builds the path; the folder is created by whoever writes the first choir.
juce::File userChoirFolder();

// A choir file is a few kilobytes; a larger one is not ours.
inline constexpr juce::int64 kMaxUserChoirBytes = 256 * 1024;

// The file's root element when it is a readable choir file (root tag "PELLAVINE_CHOIR" in any case), else
// null with `error` set to "Could not read <file name>: <reason>".
std::unique_ptr<juce::XmlElement> readUserChoir(const juce::File& file, juce::String& error);

// (display name, file) of every XML file directly in the folder whose root tag is "PELLAVINE_CHOIR" (any
// case), in listing order. The name is the root's "name" attribute when present, else the file name without
// its extension. Unreadable or foreign files are skipped; a missing folder gives an empty list.
std::vector<std::pair<juce::String, juce::File>> userChoirFiles();

} // namespace quillmora

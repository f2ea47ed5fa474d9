#pragma once

// The folder of the user's saved choirs and the list of the choirs in it.

#include <juce_core/juce_core.h>

#include <utility>
#include <vector>

namespace quillmora {

// Only builds the path; the folder is created by whoever writes the first choir.
juce::File userChoirFolder();

// (display name, file) of every XML file directly in the folder whose root tag is "PELLAVINE_CHOIR" (any
// case), in listing order. The name is the root's "name" attribute when present, else the file name without
// its extension. Unreadable or foreign files are skipped; a missing folder gives an empty list.
std::vector<std::pair<juce::String, juce::File>> userChoirFiles();

} // namespace quillmora

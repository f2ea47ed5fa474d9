#pragma once

// Imported singer folders: one recorded singer as a "manifest.json" describing its units and a binary unit file
// (by default "units.bin", magic "VSBK", version 2) holding the audio and pitch marks of every unit. The
// singer's parametric recipe comes from a development singer of its section, its sampled units from the folder.
// Runs on the bank loader thread; nothing in the program writes these files.

#include "voices/SingerSourceBank.h"

#include <cstdint>
#include <string>

namespace quillmora {

// Limits of the unit file's header and record heads.
inline constexpr std::uint32_t kVsbkVersion = 2;
inline constexpr std::uint32_t kVsbkMaxRecords = 200000;
inline constexpr std::uint32_t kVsbkMaxSamples = 10000000;
inline constexpr std::uint32_t kVsbkMaxMarks = 1000000;

// Adds one sampled identity named `name` for `section` (0..3) read from `folder`. On failure `bank` is unchanged
// and `error` holds the reason. Every size the unit file declares is checked against the bytes it really holds
// before anything is allocated, and a file that ends inside a record is "corrupt units.bin".
bool importVsbkSinger(SingerSourceBank& bank, const std::string& folder, int section, const std::string& name,
                      std::string& error);

} // namespace quillmora

#pragma once

// The one entry for turning a folder the user or the saved state names into a singer bank. Three layouts are
// recognised, in this order: a bank folder with "bank.json"; a folder that is itself an imported singer folder;
// a folder whose direct subfolders are imported singer folders. Imported singers are combined into one bank
// and completed with development singers. Runs on the bank loader thread.

#include "voices/SingerSourceBank.h"

#include <functional>
#include <memory>
#include <string>

namespace quillmora {

// Both "manifest.json" and "units.bin" exist in `folder` (any kind of entry).
bool isImportedSingerFolder(const std::string& folder);

// On null `error` holds the reason. On success it is cleared for imported singers and left as it was for a
// "bank.json" folder. More imported singer folders than kMaxBankSingers fail with "too many singer folders in
// <folder> (<n>, at most 1024)"; singer folders that reach the same manifest and unit file through links are
// read once, and each further one becomes a copy under its own name whose units share the audio. `cancel` may be empty; it is polled before each imported singer folder (and before
// each unit of a "bank.json" bank) and ends the load with "cancelled".
std::unique_ptr<SingerSourceBank> loadAnyBankFolder(const std::string& folder, std::string& error,
                                                    const std::function<bool()>& cancel);

} // namespace quillmora

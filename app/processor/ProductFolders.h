#pragma once

// Where the products keep their files. On macOS these are the folders under the user's Library
// ("~/Library/Application Support/..." for data, "~/Library/Caches/..." for caches) and the computer-wide
// Library; on Linux the XDG data home ($XDG_DATA_HOME, else ~/.local/share) holds data, the XDG cache home
// ($XDG_CACHE_HOME, else ~/.cache) caches, and /usr/share stands in for the computer-wide Library.
//
// Every function only builds a path: nothing is checked or created.

#include <juce_core/juce_core.h>

namespace quillmora {

// The folder that holds every vendor's application data for this user.
juce::File userDataHome();
// The folder that holds every vendor's caches for this user.
juce::File userCacheHome();
// The computer-wide counterpart of userDataHome.
juce::File computerDataHome();

// userDataHome()/vendor/product/sub, e.g. productDataFolder("Quillmora", "Banks").
juce::File productDataFolder(const juce::String& product, const juce::String& sub);
// userCacheHome()/vendor/product/sub.
juce::File productCacheFolder(const juce::String& product, const juce::String& sub);

inline constexpr const char* kVendorFolder = "Tarnwell";
inline constexpr const char* kBankProduct = "Quillmora";
inline constexpr const char* kChoirProduct = "Pellavine 2";

// The singer banks searched at start-up.
juce::File banksFolder();
// Learned vocals, saved user choirs and the studio voices.
juce::File vocalsFolder();
juce::File choirsFolder();
juce::File voicesFolder();

} // namespace quillmora

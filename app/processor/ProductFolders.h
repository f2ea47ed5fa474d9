#pragma once

// The product folders of studio/ProductFolders.h as JUCE files, for the application and the editor.

#include "studio/ProductFolders.h"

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

using folders::kBankProduct;
using folders::kChoirProduct;
using folders::kVendorFolder;

// The singer banks searched at start-up.
juce::File banksFolder();
// Learned vocals, saved user choirs and the studio voices.
juce::File vocalsFolder();
juce::File choirsFolder();
juce::File voicesFolder();

} // namespace quillmora

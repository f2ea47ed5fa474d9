/*
 * Converts the path strings computed in the folders namespace to juce::File, with the named
 * folders built on the product functions.
 */
#include "app/processor/ProductFolders.h"

namespace quillmora {

namespace {

// Decoded explicitly as UTF-8, since juce::String's plain char constructor expects ASCII and would
// garble an accented user name in the path.
juce::File asFile(const std::string& path) { return juce::File(juce::String::fromUTF8(path.c_str())); }

} // namespace

juce::File userDataHome() { return asFile(folders::userDataHome()); }
juce::File userCacheHome() { return asFile(folders::userCacheHome()); }
juce::File computerDataHome() { return asFile(folders::computerDataHome()); }

// toStdString gives UTF-8, which asFile decodes again, so non-ASCII names survive the round trip.
juce::File productDataFolder(const juce::String& product, const juce::String& sub) {
    return asFile(folders::productDataFolder(product.toStdString(), sub.toStdString()));
}

juce::File productCacheFolder(const juce::String& product, const juce::String& sub) {
    return asFile(folders::productCacheFolder(product.toStdString(), sub.toStdString()));
}

juce::File banksFolder() { return productDataFolder(kBankProduct, "Banks"); }
juce::File vocalsFolder() { return productDataFolder(kChoirProduct, "Vocals"); }
juce::File choirsFolder() { return productDataFolder(kChoirProduct, "Choirs"); }
juce::File voicesFolder() { return productDataFolder(kChoirProduct, "Voices"); }

} // namespace quillmora

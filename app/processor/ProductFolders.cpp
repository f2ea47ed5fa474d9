#include "app/processor/ProductFolders.h"

#include <cstdlib>

namespace quillmora {

namespace {

juce::File home() {
    // JUCE's "~" follows $HOME, so a test (or a sandboxed run) that moves HOME moves every folder with it.
    return juce::File("~");
}

#if !JUCE_MAC
// An XDG base-directory variable: used only when set to an absolute path (relative values are invalid and
// are ignored, as the XDG rules ask).
juce::File xdgFolder(const char* variable, const char* fallbackBelowHome) {
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] == '/')
        return juce::File(juce::String::fromUTF8(value));
    return home().getChildFile(fallbackBelowHome);
}
#endif

} // namespace

juce::File userDataHome() {
#if JUCE_MAC
    return home().getChildFile("Library/Application Support");
#else
    return xdgFolder("XDG_DATA_HOME", ".local/share");
#endif
}

juce::File userCacheHome() {
#if JUCE_MAC
    return home().getChildFile("Library/Caches");
#else
    return xdgFolder("XDG_CACHE_HOME", ".cache");
#endif
}

juce::File computerDataHome() {
#if JUCE_MAC
    return juce::File("/Library/Application Support");
#else
    return juce::File("/usr/share");
#endif
}

juce::File productDataFolder(const juce::String& product, const juce::String& sub) {
    return userDataHome().getChildFile(kVendorFolder).getChildFile(product).getChildFile(sub);
}

juce::File productCacheFolder(const juce::String& product, const juce::String& sub) {
    return userCacheHome().getChildFile(kVendorFolder).getChildFile(product).getChildFile(sub);
}

juce::File banksFolder() { return productDataFolder(kBankProduct, "Banks"); }
juce::File vocalsFolder() { return productDataFolder(kChoirProduct, "Vocals"); }
juce::File choirsFolder() { return productDataFolder(kChoirProduct, "Choirs"); }
juce::File voicesFolder() { return productDataFolder(kChoirProduct, "Voices"); }

} // namespace quillmora

#include "studio/ProductFolders.h"

#include <cstdlib>

#include <pwd.h>
#include <unistd.h>

namespace quillmora::folders {

namespace {

std::string joined(std::string base, const std::string& sub) {
    if (sub.empty())
        return base;
    if (base.empty() || base.back() != '/')
        base += '/';
    return base + sub;
}

#if !defined(__APPLE__)
// An XDG base-directory variable: used only when set to an absolute path (relative values are invalid and
// are ignored, as the XDG rules ask).
std::string xdgFolder(const char* variable, const char* fallbackBelowHome) {
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] == '/')
        return value;
    return joined(home(), fallbackBelowHome);
}
#endif

} // namespace

std::string home() {
    // $HOME first, so a test (or a sandboxed run) that moves HOME moves every folder with it.
    if (const char* value = std::getenv("HOME"); value != nullptr && value[0] != '\0')
        return value;
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr)
        return entry->pw_dir;
    return "/";
}

std::string userDataHome() {
#if defined(__APPLE__)
    return joined(home(), "Library/Application Support");
#else
    return xdgFolder("XDG_DATA_HOME", ".local/share");
#endif
}

std::string userCacheHome() {
#if defined(__APPLE__)
    return joined(home(), "Library/Caches");
#else
    return xdgFolder("XDG_CACHE_HOME", ".cache");
#endif
}

std::string computerDataHome() {
#if defined(__APPLE__)
    return "/Library/Application Support";
#else
    return "/usr/share";
#endif
}

std::string productDataFolder(const std::string& product, const std::string& sub) {
    return joined(joined(joined(userDataHome(), kVendorFolder), product), sub);
}

std::string productCacheFolder(const std::string& product, const std::string& sub) {
    return joined(joined(joined(userCacheHome(), kVendorFolder), product), sub);
}

std::string computerProductFolder(const std::string& product, const std::string& sub) {
    return joined(joined(joined(computerDataHome(), kVendorFolder), product), sub);
}

} // namespace quillmora::folders

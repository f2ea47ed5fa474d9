#pragma once

// Where the products keep their files, as plain paths for the code below the application (the studio's voices
// and caches) and for the application's own folders alike. On macOS these are the folders under the user's
// Library ("~/Library/Application Support/..." for data, "~/Library/Caches/..." for caches) and the
// computer-wide Library; on Linux the XDG data home ($XDG_DATA_HOME, else ~/.local/share) holds data, the XDG
// cache home ($XDG_CACHE_HOME, else ~/.cache) caches, and /usr/share stands in for the computer-wide Library.
//
// Every function only builds a path: nothing is checked or created.

#include <string>

namespace quillmora::folders {

inline constexpr const char* kVendorFolder = "Tarnwell";
inline constexpr const char* kBankProduct = "Quillmora";
inline constexpr const char* kChoirProduct = "Pellavine 2";

// $HOME, else the password database's home, else "/".
std::string home();
// The folder that holds every vendor's application data for this user.
std::string userDataHome();
// The folder that holds every vendor's caches for this user.
std::string userCacheHome();
// The computer-wide counterpart of userDataHome.
std::string computerDataHome();

// userDataHome()/vendor/product/sub, e.g. productDataFolder("Quillmora", "Banks").
std::string productDataFolder(const std::string& product, const std::string& sub);
// userCacheHome()/vendor/product/sub.
std::string productCacheFolder(const std::string& product, const std::string& sub);
// computerDataHome()/vendor/product/sub.
std::string computerProductFolder(const std::string& product, const std::string& sub);

} // namespace quillmora::folders

/*
 * Chooses where the studio's data files live and fills one StudioVoices record from such a folder.
 * The folder functions derive their paths from the product name kept under the lock, so
 * setStudioProduct has to run before them, and before load, for another product's folders to be
 * used. In load, the encoder and the profiles decide the result; each later stage adds an optional
 * piece and returns true even when that piece is absent.
 */
#include "studio/StudioVoices.h"

#include "engine/StudioSingers.h"
#include "studio/ProductFolders.h"

#include <cstdlib>
#include <fstream>
#include <mutex>

namespace quillmora::studio {

namespace {

// The product folder is written by the shared loader and read by whoever builds a path, possibly on
// another thread, so it is kept under a lock of its own.
std::mutex& productLock() {
    static std::mutex m;
    return m;
}

std::string& productFolder() {
    static std::string name = folders::kChoirProduct;
    return name;
}

bool readable(const std::string& path) { return static_cast<bool>(std::ifstream(path, std::ios::binary)); }

bool holdsVoices(const std::string& folder) {
    // Opening both files is the whole test; their contents are first checked by load.
    return readable(folder + "/content.qvw") && readable(folder + "/profiles.qvw");
}

} // namespace

void setStudioProduct(const std::string& folderName, bool trainedSingers) {
    {
        std::lock_guard<std::mutex> lock(productLock());
        productFolder() = folderName;
    }
    setStudioTrainedSingers(trainedSingers);
}

std::string studioProductFolder() {
    std::lock_guard<std::mutex> lock(productLock());
    return productFolder();
}

// The qualifier picks the engine's function of the same name; without it this function would call
// itself.
bool studioTrainedSingers() { return quillmora::studioTrainedSingers(); }

std::string studioVoicesFolder() {
    if (const char* v = std::getenv("QUILLMORA_STUDIO_VOICES"); v != nullptr && v[0] != '\0')
        return v;
    const std::string product = studioProductFolder();
    const std::string user = folders::productDataFolder(product, "Voices");
    if (holdsVoices(user))
        return user;
    const std::string system = folders::computerProductFolder(product, "Voices");
    if (holdsVoices(system))
        return system;
    // Neither folder holds both files, so load gets the user's folder and reports the failure
    // there.
    return user;
}

std::string studioCacheRoot() { return folders::productCacheFolder(studioProductFolder(), ""); }

bool StudioVoices::load(const std::string& folder, std::string& err) {
    if (!encoder.load(folder + "/content.qvw", err))
        return false;
    if (!profiles.load(folder + "/profiles.qvw", err))
        return false;
    const std::string cacheRoot = studioCacheRoot();
    if (!studioTrainedSingers()) {
        message = kNoTrainedSingersMessage;
        return true;
    }
    if (std::getenv("QUILLMORA_STUDIO_NO_AI") != nullptr)
        return true;
    const std::string ai = folder + "/ai";
    // The reason goes to message, not err, because the load as a whole still succeeds.
    if (!aiSinger.load(ai, cacheRoot, message))
        return true;

    // Being set, even to nothing, turns the cache off, whereas an empty path variable below means
    // the default folder.
    if (std::getenv("QUILLMORA_STUDIO_NO_CHUNK_CACHE") == nullptr) {
        const char* chosen = std::getenv("QUILLMORA_STUDIO_CHUNK_CACHE");
        const std::string chunks = chosen != nullptr && chosen[0] != '\0' ? std::string(chosen) : cacheRoot + "/chunks";
        aiSinger.useChunkCache(chunks, AiSinger::kChunkCacheLimit);
    }
    if (readable(ai + "/content.mlpackage/Manifest.json")) {
        std::string ignored;
        aiContent.load(ai, cacheRoot, ignored);
    }
    vowelsOk = false;
    if (readable(ai + "/vowels.qvw")) {
        std::string ignored;
        const bool ok = vowels.load(ai + "/vowels.qvw", ignored);
        const auto it = vowels.tensors.find("vowels");
        // The rank is tested first, so shape[2] exists when it is read.
        vowelsOk = ok && it != vowels.tensors.end() && it->second.shape.size() == 3 && it->second.shape[2] == 768;
    }
    return true;
}

} // namespace quillmora::studio

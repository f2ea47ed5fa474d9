#include "studio/StudioVoices.h"

namespace quillmora::studio {

bool StudioVoices::load(const std::string& folder, std::string& err) {
    if (!encoder.load(folder + "/content.qvw", err))
        return false;
    if (!profiles.load(folder + "/profiles.qvw", err))
        return false;
    return true;
}

} // namespace quillmora::studio

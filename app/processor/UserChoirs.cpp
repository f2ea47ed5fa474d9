#include "app/processor/UserChoirs.h"

#include "app/processor/ProductFolders.h"

namespace quillmora {

juce::File userChoirFolder() { return choirsFolder(); }

std::vector<std::pair<juce::String, juce::File>> userChoirFiles() {
    std::vector<std::pair<juce::String, juce::File>> out;
    const juce::File folder = userChoirFolder();
    if (!folder.isDirectory())
        return out;
    for (const juce::File& file :
         folder.findChildFiles(juce::File::findFiles, false, "*.xml", juce::File::FollowSymlinks::yes)) {
        // The parser returns what it understood of a damaged file; only a file read without error counts.
        juce::XmlDocument document(file);
        const std::unique_ptr<juce::XmlElement> root = document.getDocumentElement();
        if (root == nullptr || document.getLastParseError().isNotEmpty() || !root->getTagName().equalsIgnoreCase("PELLAVINE_CHOIR"))
            continue;
        const juce::String name =
            root->hasAttribute("name") ? root->getStringAttribute("name") : file.getFileNameWithoutExtension();
        out.emplace_back(name, file);
    }
    return out;
}

} // namespace quillmora

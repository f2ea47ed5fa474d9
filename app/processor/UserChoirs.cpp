/*
 * Turns the choir files on disk into a list that a menu can show, by parsing each candidate in
 * full. The listing uses the same reader that loads a single choir, so an entry appears only if
 * its file could be read at that moment. Nothing is cached: each call goes through the folder
 * again.
 */
#include "app/processor/UserChoirs.h"

#include "app/processor/ProductFolders.h"
#include "app/processor/SavedState.h"

#include <string>

namespace quillmora {

juce::File userChoirFolder() { return choirsFolder(); }

std::unique_ptr<juce::XmlElement> readUserChoir(const juce::File& file, juce::String& error) {
    const auto refuse = [&](const juce::String& why) {
        error = "Could not read " + file.getFileName() + ": " + why;
        return nullptr;
    };
    juce::FileInputStream in(file);
    if (!in.openedOk())
        return refuse("it cannot be opened");
    // Read one byte past the bound, so a file that grows while it is read is still caught.
    std::string bytes(static_cast<std::size_t>(kMaxUserChoirBytes) + 1, '\0');
    const int got = in.read(bytes.data(), static_cast<int>(bytes.size()));
    if (got < 0)
        return refuse("it cannot be read");
    // A file of exactly 262144 bytes passes; one more byte fills the buffer to 262145 and is
    // refused.
    if (got > kMaxUserChoirBytes)
        return refuse("it is larger than " + juce::String(kMaxUserChoirBytes / 1024) + " KB");
    // Cuts off the zero filler, so the parser sees just the bytes that were read.
    bytes.resize(static_cast<std::size_t>(got));
    CheckedXml xml = readCheckedXml(bytes, false);
    if (xml.root == nullptr)
        return refuse(xml.error);
    if (!xml.root->getTagName().equalsIgnoreCase("PELLAVINE_CHOIR"))
        return refuse("it is not a saved choir (its root is " + xml.root->getTagName() + ")");
    // The root is a member of a local, which C++ does not move implicitly, so the move is spelled
    // out.
    return std::move(xml.root);
}

std::vector<std::pair<juce::String, juce::File>> userChoirFiles() {
    std::vector<std::pair<juce::String, juce::File>> out;
    const juce::File folder = userChoirFolder();
    if (!folder.isDirectory())
        return out;
    for (const juce::File& file :
         folder.findChildFiles(juce::File::findFiles, false, "*.xml", juce::File::FollowSymlinks::yes)) {
        juce::String error;
        const std::unique_ptr<juce::XmlElement> root = readUserChoir(file, error);
        if (root == nullptr)
            continue; // listed without a message: the menu shows only the choirs that can load
        // An attribute that is present but empty still wins over the file name.
        const juce::String name =
            root->hasAttribute("name") ? root->getStringAttribute("name") : file.getFileNameWithoutExtension();
        out.emplace_back(name, file);
    }
    return out;
}

} // namespace quillmora

// A user-choir file on any bytes, as the editor meets it in the Choirs folder beside a good one: reading it
// never crashes, hangs or recurses without bound; it is either a choir (root "PELLAVINE_CHOIR" in any case)
// or refused with "Could not read <name>: <reason>"; the listing holds it exactly when it reads, and the good
// choir beside it is always listed.

#include "tests/fuzz/FuzzSupport.h"

#include "app/processor/UserChoirs.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillmora;
    static const bool folders = [] {
        // The product folders lie below XDG_DATA_HOME: put them in this process's scratch folder.
        ::setenv("XDG_DATA_HOME", fuzz::ScratchFolder::instance().path().c_str(), 1);
        return userChoirFolder().createDirectory().wasOk();
    }();
    fuzz::check(folders, "cannot make the choir folder");
    const juce::File folder = userChoirFolder();
    const juce::File input = folder.getChildFile("input.xml");
    fuzz::check(input.replaceWithData(data, size), "cannot write the input");
    static const bool good = folder.getChildFile("good.xml").replaceWithText("<PELLAVINE_CHOIR name=\"Good\"/>");
    fuzz::check(good, "cannot write the good choir");

    juce::String error;
    const std::unique_ptr<juce::XmlElement> root = readUserChoir(input, error);
    if (root == nullptr)
        fuzz::check(error.startsWith("Could not read input.xml: ") && error.length() > 26,
                    "a refusal that does not say what could not be read and why");
    else
        fuzz::check(root->getTagName().equalsIgnoreCase("PELLAVINE_CHOIR"), "a choir of another root");

    bool goodListed = false, inputListed = false;
    for (const auto& [name, file] : userChoirFiles()) {
        goodListed = goodListed || (file.getFileName() == "good.xml" && name == "Good");
        inputListed = inputListed || file.getFileName() == "input.xml";
    }
    fuzz::check(goodListed, "a hostile file hid the good choir");
    fuzz::check(inputListed == (root != nullptr), "the listing and the reader disagree");
    return 0;
}

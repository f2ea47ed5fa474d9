#pragma once
// Holds the place of a view of the window that is not in this build yet (the stage, the vocal strip): it takes the
// view's bounds and draws nothing, so the window's background shows through where the view will stand.
// Message thread only.

#include <juce_gui_basics/juce_gui_basics.h>

namespace quillmora::ui {

class PlaceholderView final : public juce::Component {
public:
    explicit PlaceholderView(const juce::String& name) : juce::Component(name) {
        setInterceptsMouseClicks(false, false);
    }
};

}  // namespace quillmora::ui

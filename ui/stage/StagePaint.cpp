// The stage's painting: backdrop, listener rings, the figure layer, the LEAD tag and the hint panel.

#include "ui/stage/StageView.h"

#include "ui/Palette.h"

namespace quillmora::ui {

void StageView::paint(juce::Graphics& g) { g.fillAll(colour::ink); }

}  // namespace quillmora::ui

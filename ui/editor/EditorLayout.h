#pragma once
// Where everything sits in the editor's design space (1180 by 780 units, scaled uniformly to the window), and the
// few colours the editor's views share beyond the palette.

#include "ui/Palette.h"

#include <juce_graphics/juce_graphics.h>

namespace quillmora::ui {

inline constexpr int kDesignWidth = 1180;
inline constexpr int kDesignHeight = 780;
// The window keeps the design's proportion between these sizes, so the content scale runs from 0.75 to 2.
inline constexpr int kMinWidth = 885, kMaxWidth = 2360;
inline constexpr int kMinHeight = 585, kMaxHeight = 1560;
inline constexpr double kAspect = static_cast<double>(kDesignWidth) / kDesignHeight;

inline const juce::Rectangle<int> kStageBounds { 0, 0, 1180, 632 };
inline const juce::Rectangle<int> kChoirBoxBounds { 282, 14, 300, 36 };
inline const juce::Rectangle<int> kStatusBounds { 928, 17, 236, 30 };
// MUTE and SOLO are one joined pair labelled LEAD on its left.
inline const juce::Rectangle<int> kMuteBounds { 712, 17, 60, 30 };
inline const juce::Rectangle<int> kSoloBounds { 772, 17, 60, 30 };
inline const juce::Rectangle<int> kSaveBounds { 844, 17, 76, 30 };
inline const juce::Rectangle<int> kSavePanelBounds { 360, 216, 460, 200 };
// The vocal strip's glass band under the stage.
inline const juce::Rectangle<int> kVocalGlass { 16, 644, 1148, 120 };

// Header rectangles: the LEAD label, and the emblem with the product and maker names.
inline const juce::Rectangle<int> kLeadLabelBounds { 656, 17, 50, 30 };
inline const juce::Rectangle<int> kBrandBounds { 18, 10, 260, 44 };

inline const juce::Colour kWell { 0x9a050608u };  // the dark well behind the vocal strip's content
inline const juce::Colour kAccent = colour::gold;
inline const juce::Colour kText = colour::text;
inline const juce::Colour kDim = colour::dim;
inline const juce::Colour kLeadColour { 0xfff0e6d4u };  // the lead singer

inline constexpr const char* kProductName = "Pellavine";
inline constexpr const char* kMakerName = "Tarnwell";

}  // namespace quillmora::ui

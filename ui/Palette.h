#pragma once
// The editor's palette: every colour a view draws with comes from here or is derived from one of these.
// Each source file that includes this header holds its own copy of the constants, set when the program starts.

#include <juce_graphics/juce_graphics.h>

namespace quillmora::ui::colour {

const juce::Colour ink { 0xff07080au };        // near-black; text and marks on gold
const juce::Colour glass { 0xb80c0d11u };      // translucent dark panel
const juce::Colour glassEdge { 0x22ffffffu };  // faint white edge
const juce::Colour text { 0xffeee8dcu };       // warm white text
const juce::Colour dim { 0xff8d8a84u };        // grey secondary text
const juce::Colour faint { 0xff4a4945u };      // dark grey
const juce::Colour gold { 0xffe6c27au };       // accent
const juce::Colour goldDeep { 0xffb98a45u };   // deep accent
const juce::Colour ember { 0xffe2553fu };      // the listening and recording states

// One colour per choir section 0..3: rose, amber, jade, sapphire.
const juce::Colour section[4] = { juce::Colour { 0xffff8a8fu }, juce::Colour { 0xfff3c35fu },
                                  juce::Colour { 0xff62d6a6u }, juce::Colour { 0xff6fa8ffu } };

}  // namespace quillmora::ui::colour

#pragma once

// The host parameters, one per parameter-table row in table order, and the value texts of the float ones.

#include <juce_audio_processors/juce_audio_processors.h>

#include <string>

namespace quillmora {

juce::AudioProcessorValueTreeState::ParameterLayout createLayout();

// The value text of a float parameter with the row's unit: "%" 0 decimals in the general form, "s", "dB", "m"
// and "x" 1 decimal, no unit 2 decimals; a space and the unit follow when there is one.
juce::String paramValueText(float value, const std::string& unit);
// The leading decimal number of a typed text (sign, digits, point, exponent), whatever follows; 0 without one.
float paramTextValue(const juce::String& text);

} // namespace quillmora

/*
 * Turns the parameter table into the JUCE layout a value tree state is built from, one parameter
 * per row in table order. Float rows also carry two text converters: one prints a value with its
 * unit, the other reads typed text back and ignores whatever follows the number. The two agree
 * only to the printed precision: a unitless 0.126 shows as "0.13" and reads back as 0.13.
 */
#include "app/processor/ParameterLayout.h"

#include "params/ParamTable.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace quillmora {

juce::String paramValueText(float value, const std::string& unit) {
    char buffer[64];
    // `%g` keeps up to six significant digits and drops trailing zeros, so 50 shows as "50 %" and
    // 12.5 as "12.5 %".
    if (unit == "%")
        std::snprintf(buffer, sizeof buffer, "%g", static_cast<double>(value));
    else if (unit.empty())
        std::snprintf(buffer, sizeof buffer, "%.2f", static_cast<double>(value));
    else
        std::snprintf(buffer, sizeof buffer, "%.1f", static_cast<double>(value));
    juce::String text(buffer);
    if (!unit.empty())
        text << " " << juce::String(unit);
    return text;
}

// Scans the number by hand and passes only that stretch to `strtof`: "-6.5 dB" gives -6.5. Words
// such as "inf" or "nan" have no digits and give 0, and "0x10" stops at the x and gives 0 instead
// of 16.
float paramTextValue(const juce::String& text) {
    const std::string s = text.toStdString();
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
        ++i;
    const std::size_t start = i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        ++i;
    // Counted on both sides of the point, so ".5" and "5." are numbers while "-" or "." alone
    // gives 0.
    std::size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        ++i;
        ++digits;
    }
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            ++i;
            ++digits;
        }
    }
    if (digits == 0)
        return 0.0f;
    // An exponent counts only when digits follow it ("2e" is the number 2 followed by a letter).
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        // `j` looks ahead and `i` follows only once a digit is found, so "2e+" still ends after
        // the 2.
        std::size_t j = i + 1;
        if (j < s.size() && (s[j] == '+' || s[j] == '-'))
            ++j;
        if (j < s.size() && s[j] >= '0' && s[j] <= '9') {
            while (j < s.size() && s[j] >= '0' && s[j] <= '9')
                ++j;
            i = j;
        }
    }
    const std::string number = s.substr(start, i - start);
    const float value = std::strtof(number.c_str(), nullptr);
    // A typed number beyond float range must not reach the parameter as infinity.
    return std::isfinite(value) ? value : 0.0f;
}

juce::AudioProcessorValueTreeState::ParameterLayout createLayout() {
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    for (const ParamSpec& row : paramTable()) {
        const juce::ParameterID id{juce::String(row.id), 1};
        const juce::String name(row.name);
        switch (row.type) {
        case ParamType::Float: {
            // The lambda captures this string by value because the parameter calls it long after
            // the loop has moved on.
            const std::string unit = row.unit;
            auto attributes = juce::AudioParameterFloatAttributes()
                                  .withStringFromValueFunction(
                                      [unit](float v, int) { return paramValueText(v, unit); })
                                  .withValueFromStringFunction([](const juce::String& t) { return paramTextValue(t); });
            // Interval 0 leaves the range continuous and skew 1 keeps it linear.
            layout.add(std::make_unique<juce::AudioParameterFloat>(
                id, name, juce::NormalisableRange<float>(row.minValue, row.maxValue, 0.0f, 1.0f), row.defaultValue,
                attributes));
            break;
        }
        case ParamType::Int:
            layout.add(std::make_unique<juce::AudioParameterInt>(id, name, static_cast<int>(row.minValue),
                                                                 static_cast<int>(row.maxValue),
                                                                 static_cast<int>(row.defaultValue)));
            break;
        case ParamType::Bool:
            layout.add(std::make_unique<juce::AudioParameterBool>(id, name, row.defaultValue >= 0.5f));
            break;
        case ParamType::Choice: {
            juce::StringArray labels;
            // Bounded by both the stated count and the array's size, so a count that is too large
            // cannot read past the labels.
            for (int c = 0; c < row.numChoices && c < static_cast<int>(row.choices.size()); ++c)
                labels.add(juce::String(row.choices[static_cast<std::size_t>(c)]));
            // The host starts in STUDIO quality, although a default parameter record says LIVE.
            const int defaultIndex = row.id == "quality" ? 1 : static_cast<int>(row.defaultValue);
            layout.add(std::make_unique<juce::AudioParameterChoice>(id, name, labels, defaultIndex));
            break;
        }
        }
    }
    return layout;
}

} // namespace quillmora

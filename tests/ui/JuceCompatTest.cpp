// The stand-ins for the newer JUCE calls: fonts from options, text width, and the shortest round-trip text of a
// double.

#include "ui/JuceCompat.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>


using namespace quillmora::ui;

// Checks the compat helpers against JUCE itself: fonts are read back through juce::Font's getters,
// widths are compared with the font's own measurement, and number text with what XmlElement stores
// for the same double.
TEST(JuceCompat, FontOptionsMakeTheFontTheyDescribe) {
    juce::ScopedJuceInitialiser_GUI juce;
    const juce::Font plain = compat::FontOptions(16.0f, juce::Font::bold);
    EXPECT_FLOAT_EQ(plain.getHeight(), 16.0f);
    EXPECT_TRUE(plain.isBold());
    EXPECT_FLOAT_EQ(plain.getExtraKerningFactor(), 0.0f);

    // The 12 units only serve to obtain a typeface; the font built from it must report 9.5.
    const auto face = juce::Font(12.0f).getTypefacePtr();
    const juce::Font spaced = compat::FontOptions(face).withHeight(9.5f).withKerningFactor(0.14f);
    EXPECT_EQ(spaced.getTypefacePtr(), face);
    EXPECT_FLOAT_EQ(spaced.getHeight(), 9.5f);
    EXPECT_FLOAT_EQ(spaced.getExtraKerningFactor(), 0.14f);

    EXPECT_FLOAT_EQ(compat::stringWidth(spaced, "CHOIR"), spaced.getStringWidthFloat("CHOIR"));
    EXPECT_GT(compat::stringWidth(spaced, "CHOIR"), compat::stringWidth(spaced, "CH"));
    EXPECT_FLOAT_EQ(compat::stringWidth(spaced, ""), 0.0f);
}

TEST(JuceCompat, SerialisedDoublesAreWhatXmlWritesAndReadBack) {
    // Mixes values that binary holds exactly, such as -0.375, with ones it only approximates, such
    // as 0.1, where a dropped digit could change the double.
    const double kValues[] = { 0.0, 1.0, -3.0, 0.1, 0.45, 1.0 / 3.0, 2.5e-7, 123456789.125, -0.375, 1e300, 440.0 };
    for (double v : kValues) {
        const auto text = compat::serialiseDouble(v);
        juce::XmlElement element("PARAM");
        element.setAttribute("value", v);
        EXPECT_EQ(element.getStringAttribute("value"), text);
        // Compared without a tolerance, since parsing must give back the identical double.
        EXPECT_EQ(text.getDoubleValue(), v) << text;
    }
    EXPECT_EQ(compat::serialiseDouble(0.1), "0.1");
    EXPECT_EQ(compat::serialiseDouble(3.0), "3.0");
}

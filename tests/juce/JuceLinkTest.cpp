/*
 * Uses a string, an audio buffer and a memory stream from JUCE, so a missing or mismatched library
 * fails the build or these checks.
 */
#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

TEST(JuceLink, CoreAndAudioClassesWork) {
    juce::String s("choir");
    EXPECT_EQ(s.toUpperCase(), juce::String("CHOIR"));

    juce::AudioBuffer<float> buffer(2, 64);
    buffer.clear();
    buffer.setSample(1, 10, 0.5f);
    EXPECT_FLOAT_EQ(buffer.getMagnitude(1, 0, 64), 0.5f);

    juce::MemoryOutputStream out;
    out.writeInt(0x51544c31);
    EXPECT_EQ(out.getDataSize(), 4u);
}

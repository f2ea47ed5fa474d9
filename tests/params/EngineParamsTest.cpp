/*
 * Guards the parameter block against changes that would alter what stored settings mean. The first
 * tests pin the defaults, for the whole block and for each section, the next checks copying and
 * equality, and the last ties the voice enumerations to the integers kept in the parameters.
 */
#include "params/EngineParams.h"
#include "params/VoiceEnums.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace quillmora;

TEST(EngineParams, DefaultsOfTheStoredForms) {
    const EngineParams p;
    EXPECT_EQ(p.key, -1);
    EXPECT_EQ(p.melody, -2);
    EXPECT_EQ(p.mode, 1);
    EXPECT_EQ(p.style, 4);
    EXPECT_EQ(p.divisi, 1);
    EXPECT_EQ(p.register_, 1);
    EXPECT_EQ(p.people, 24);
    EXPECT_EQ(p.echotime, 3);
    EXPECT_TRUE(p.followdiatonic);
    EXPECT_TRUE(p.midifill);
    EXPECT_FLOAT_EQ(p.reverb, 1.0f);
    EXPECT_FLOAT_EQ(p.mics.mainlevel, 1.0f);
    // The close and room gains are those of -9 dB and -6 dB.
    EXPECT_NEAR(p.mics.closelevel, std::pow(10.0, -9.0 / 20.0), 1e-7);
    // The gains are about 0.355 and 0.501. The expected values are computed in double, so the
    // comparison allows for rounding.
    EXPECT_NEAR(p.mics.roomlevel, std::pow(10.0, -6.0 / 20.0), 1e-7);
    EXPECT_FLOAT_EQ(p.mics.closeMicHeight, 2.1f);
    EXPECT_FLOAT_EQ(p.mics.roomy, -8.0f);
    EXPECT_FLOAT_EQ(p.room.reverbtime, 2.0f);
    EXPECT_FALSE(p.homeMicSet);
    EXPECT_EQ(p.seed, 0x5b9f3e26u);
}

TEST(EngineParams, SectionsDifferOnlyInFollowInterval) {
    const EngineParams p;
    // Sopranos a third up, altos in unison, tenors a third down, basses an octave down.
    EXPECT_EQ(p.sections[0].follow, 4);
    EXPECT_EQ(p.sections[1].follow, 1);
    EXPECT_EQ(p.sections[2].follow, 5);
    EXPECT_EQ(p.sections[3].follow, 3);
    for (int s = 0; s < kNumSections; ++s) {
        // Works on a copy with follow set to the default of 1, so one comparison covers all the
        // other fields.
        SectionParams plain = p.sections[s];
        plain.follow = 1;
        EXPECT_EQ(plain, SectionParams{}) << "section " << s;
        EXPECT_TRUE(p.sections[s].enable);
        EXPECT_FLOAT_EQ(p.sections[s].width, 1.0f);
        EXPECT_FLOAT_EQ(p.sections[s].level, 0.0f);
    }
}

TEST(EngineParams, CopiesAreWholeValueCopies) {
    EngineParams a;
    a.sections[2].posx = 3.5f;
    a.mics.closeMicHeight = 1.0f;
    a.seed = 42;
    a.homeMicX = -1.0f;
    const EngineParams b = a;
    EXPECT_EQ(a, b);
    // Starts from the defaults and is shown to differ from a, so the later equality must come from
    // the assignment.
    EngineParams c;
    EXPECT_NE(c, a);
    c = a;
    EXPECT_EQ(c, a);
    EXPECT_EQ(kDefaultParams, EngineParams{});
}

TEST(EngineParams, VoiceEnumerationsMatchTheStoredIndices) {
    // Settings hold these numbers, so inserting or reordering enumerators would make an existing
    // value select another voice.
    EXPECT_EQ(static_cast<int>(VoiceTone::Nasal), 4);
    EXPECT_EQ(static_cast<int>(SingOn::Mm), 4);
    EXPECT_EQ(static_cast<int>(ChoirType::GangVocals), 10);
    EXPECT_EQ(static_cast<int>(ChoirType::Quillmora), 2);
    EXPECT_EQ(static_cast<VoiceTone>(EngineParams{}.tone), VoiceTone::Natural);
    EXPECT_EQ(static_cast<SingOn>(EngineParams{}.singon), SingOn::Words);
    EXPECT_EQ(static_cast<ChoirType>(EngineParams{}.choir), ChoirType::Mixed);
}

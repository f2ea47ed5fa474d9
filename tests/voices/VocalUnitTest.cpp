/*
 * Checks how vocal units are filed in a VocalUnitIndex and how UnitSelector picks one for a query.
 * Small builders make units with just the fields that filing and costs depend on, add files them
 * into lists by vowel, noise class or ensemble, and the selectors search those lists for the
 * cheapest match. Voiced selection also draws among near-equal candidates with the query's random
 * number, so some tests collect the results of many draws. Expected results are mostly unit
 * indices, which are the positions in which the units were added.
 */
#include "voices/VocalUnit.h"

#include "voices/SingerSourceBank.h"

#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

namespace quillmora {
namespace {

// A voiced unit of `seconds` of audio at 48 kHz (0: no audio, so no length bonus).
VocalUnit voiced(int vowel, float pitchHz, int dynamic = 1, double seconds = 0.0,
                 Articulation art = Articulation::Sustain) {
    VocalUnit u;
    u.kind = UnitKind::Voiced;
    u.vowel = vowel;
    u.phoneme = tractTargetPhoneme(vowel);
    u.pitchHz = pitchHz;
    u.dynamic = dynamic;
    u.articulation = art;
    // Without audio, data stays null and the length term adds nothing to the cost, so tests of the
    // other terms can leave it out. Silence is enough for the rest, because length is what the
    // cost tests vary: 1.21875 s gives exactly 58500 samples.
    if (seconds > 0.0) {
        auto d = std::make_shared<SampleData>();
        d->samples.assign(static_cast<std::size_t>(seconds * 48000.0), 0.0f);
        u.data = d;
    }
    return u;
}

VocalUnit noise(int noiseClass, int dynamic = 1) {
    VocalUnit u;
    u.kind = UnitKind::Noise;
    u.noiseClass = static_cast<std::uint8_t>(noiseClass);
    u.dynamic = dynamic;
    return u;
}

// Built as a voiced unit and then given another kind. The kind decides the list, so the unit goes
// to the ensemble list even though it carries a vowel.
VocalUnit ensembleUnit(int vowel, float pitchHz, int dynamic) {
    VocalUnit u = voiced(vowel, pitchHz, dynamic);
    u.kind = UnitKind::Ensemble;
    return u;
}

// Sets the sampled flag, without which the selectors return null, and adds the units in the order
// given, so the first one in the braces has index 0.
SourceIdentity sampledSinger(std::initializer_list<VocalUnit> units) {
    SourceIdentity id;
    id.sampled = true;
    for (const VocalUnit& u : units)
        id.units.add(u);
    return id;
}

// The default level of 0.5 matches dynamic 1, the default of the builders above, so level costs
// nothing unless a test changes one of them. A random value of 0 takes the first candidate.
UnitQuery query(int vowel, float pitchHz, float level = 0.5f, std::uint32_t random = 0) {
    UnitQuery q;
    q.vowel = vowel;
    q.pitchHz = pitchHz;
    q.level = level;
    q.random = random;
    return q;
}

// Every unit the selection can return for the query over all tie-break draws, as unit indices.
template <typename Select>
std::set<int> reachable(Select select, UnitQuery q) {
    std::set<int> out;
    // The draw is taken modulo the number of candidates, which is at most 16, so 64 consecutive
    // values reach every candidate. The query is passed by value, so the caller's copy keeps its
    // own draw.
    for (std::uint32_t r = 0; r < 64; ++r) {
        q.random = r;
        if (const VocalUnit* u = select(q))
            out.insert(u->index);
    }
    return out;
}

TEST(VocalUnit, ArticulationNames) {
    const char* names[] = {"sustain", "attack", "release", "transition", "breath", "whisper", "shout"};
    for (int i = 0; i < 7; ++i) {
        EXPECT_STREQ(articulationName(static_cast<Articulation>(i)), names[i]);
        EXPECT_EQ(articulationFromName(names[i]), static_cast<Articulation>(i));
    }
    // The two directions fall back differently: a value past the end takes the last name, while an
    // unknown name becomes Sustain. Names have to match exactly, so a capital letter or a trailing
    // blank makes them unknown.
    EXPECT_STREQ(articulationName(static_cast<Articulation>(9)), "shout");
    EXPECT_STREQ(articulationName(static_cast<Articulation>(255)), "shout");
    EXPECT_EQ(articulationFromName("Attack"), Articulation::Sustain);
    EXPECT_EQ(articulationFromName(""), Articulation::Sustain);
    EXPECT_EQ(articulationFromName("breath "), Articulation::Sustain);
}

TEST(VocalUnit, DefaultsAndSharedAudio) {
    const VocalUnit u;
    EXPECT_EQ(u.index, -1);
    EXPECT_EQ(u.kind, UnitKind::Unset);
    EXPECT_EQ(u.phoneme, Phoneme::AH);
    EXPECT_EQ(u.vowel, -1);
    EXPECT_EQ(u.noiseClass, 0);
    EXPECT_EQ(u.pitchHz, 0.0f);
    EXPECT_EQ(u.dynamic, 1);
    EXPECT_EQ(u.articulation, Articulation::Sustain);
    EXPECT_EQ(u.variant, 0);
    EXPECT_FALSE(u.data);
    const SampleData d;
    EXPECT_EQ(d.sampleRate, 48000.0);
    EXPECT_EQ(d.rms, 0.1f);

    VocalUnitIndex a;
    a.add(voiced(2, 200.0f, 1, 0.1));
    // Copying the index copies the units but not their samples, since data is a shared pointer.
    // The lists hold positions rather than pointers, so the copied lists refer to the copy's own
    // units.
    const VocalUnitIndex b = a;
    EXPECT_EQ(b.units[0].data.get(), a.units[0].data.get()) << "copies share the audio";
    EXPECT_EQ(b.byVowel[2], a.byVowel[2]);
}

TEST(VocalUnit, AddFilesEachKindInItsList) {
    VocalUnitIndex idx;
    VocalUnit unsetKind = voiced(5, 0.0f);
    unsetKind.kind = UnitKind::Unset;
    // Casting 9 to the enum gives a value with no named kind, to show that filing falls through to
    // the noise class.
    VocalUnit oddKind = noise(3);
    oddKind.kind = static_cast<UnitKind>(9);
    const VocalUnit units[] = {
        voiced(0, 220.0f),       // 0: vowel 0
        unsetKind,               // 1: filed like voiced, vowel 5
        voiced(-1, 220.0f),      // 2: negative vowel, nowhere
        voiced(18, 220.0f),      // 3: vowel out of range, nowhere
        noise(10),               // 4: breath
        noise(0),                // 5: class 0, nowhere
        noise(11),               // 6: class out of range, nowhere
        ensembleUnit(3, 0, 1),   // 7: ensemble
        oddKind,                 // 8: any other kind files by noise class
        voiced(17, 110.0f),      // 9: vowel 17
    };
    for (const VocalUnit& u : units)
        idx.add(u);
    ASSERT_EQ(idx.units.size(), 10u);
    // The index is the position in units and is given even to a unit that ends up in no list.
    for (std::size_t i = 0; i < idx.units.size(); ++i)
        EXPECT_EQ(idx.units[i].index, static_cast<int>(i));
    EXPECT_EQ(idx.byVowel[0], (std::vector<std::int32_t>{0}));
    EXPECT_EQ(idx.byVowel[5], (std::vector<std::int32_t>{1}));
    EXPECT_EQ(idx.byVowel[17], (std::vector<std::int32_t>{9}));
    EXPECT_EQ(idx.byNoiseClass[10], (std::vector<std::int32_t>{4}));
    EXPECT_EQ(idx.byNoiseClass[3], (std::vector<std::int32_t>{8}));
    EXPECT_TRUE(idx.byNoiseClass[0].empty());
    EXPECT_EQ(idx.ensemble, (std::vector<std::int32_t>{7}));
    // Counting across all lists catches a unit filed twice or in the wrong place: three by vowel,
    // two by noise class and one ensemble unit make 6.
    std::size_t filed = idx.ensemble.size();
    for (const auto& l : idx.byVowel)
        filed += l.size();
    for (const auto& l : idx.byNoiseClass)
        filed += l.size();
    EXPECT_EQ(filed, 6u) << "units 2, 3, 5 and 6 stay in units only";
}

TEST(VocalUnit, PitchBands) {
    // The upper limits belong to the lower band: 3 is still band 0 and 8 still band 2. The sign
    // does not matter, so -5.5 counts as 5.5. NaN and infinity land in band 3 and are treated as
    // too far away.
    const std::pair<float, int> cases[] = {{0.0f, 0},  {3.0f, 0},  {-3.0f, 0}, {3.01f, 1}, {5.0f, 1}, {-5.5f, 2},
                                           {8.0f, 2},  {8.01f, 3}, {40.0f, 3},
                                           {std::numeric_limits<float>::quiet_NaN(), 3},
                                           {std::numeric_limits<float>::infinity(), 3}};
    for (auto [s, band] : cases)
        EXPECT_EQ(UnitSelector::band(s), band) << s;
}

TEST(VocalUnit, OnlySampledIdentitiesYieldUnits) {
    SourceIdentity id = sampledSinger({voiced(2, 220.0f), noise(1)});
    id.sampled = false;
    // One query carries both a vowel and a noise class that the singer has, so the sampled flag
    // alone decides between null and a unit.
    UnitQuery q = query(2, 220.0f);
    q.noiseClass = 1;
    EXPECT_EQ(UnitSelector::selectVoiced(id, q), nullptr);
    EXPECT_EQ(UnitSelector::selectNoise(id, q), nullptr);
    id.sampled = true;
    EXPECT_NE(UnitSelector::selectVoiced(id, q), nullptr);
    EXPECT_NE(UnitSelector::selectNoise(id, q), nullptr);
    EXPECT_EQ(UnitSelector::selectVoiced(id, query(-1, 220.0f)), nullptr) << "no vowel asked";
}

TEST(VocalUnit, MissingVowelBorrowsTheNearestMonophthong) {
    // Units in AA (0), IY (7) and UW (10), and in the nasal tract 15.
    const SourceIdentity id =
        sampledSinger({voiced(0, 220.0f), voiced(7, 220.0f), voiced(10, 220.0f), voiced(15, 220.0f)});
    struct Case {
        int vowel;
        int expectedTract;
    };
    const Case cases[] = {
        {7, 7},   // present: used as it is
        {15, 15}, // a present nasal is used too
        {14, 7},  // Y (270, 2150) lies nearest IY (270, 2290)
        {6, 7},   // IH nearest IY
        {3, 0},   // AO nearest AA among those present
        {13, 10}, // W (290, 650) nearest UW
    };
    // The check reads the vowel of the unit returned, which is the tract it was recorded in and
    // not the one asked for. Asking for 14 therefore gives a unit that still says 7.
    for (const Case& c : cases) {
        const VocalUnit* u = UnitSelector::selectVoiced(id, query(c.vowel, 220.0f));
        ASSERT_NE(u, nullptr) << c.vowel;
        EXPECT_EQ(u->vowel, c.expectedTract) << c.vowel;
    }
    // A vowel above 17 asks tract 17; NG (250, 1900) is nearest IY (270, 2290) among the monophthongs present.
    const VocalUnit* u = UnitSelector::selectVoiced(id, query(99, 220.0f));
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->vowel, 7);

    // Substitutes come from tracts 0..10 only.
    const SourceIdentity nasalsOnly = sampledSinger({voiced(15, 220.0f), voiced(16, 220.0f), voiced(11, 220.0f)});
    // Tracts 11, 15 and 16 have units here but cannot stand in for another vowel, so 17 and 2 get
    // nothing, while 16 is found because it is present itself.
    EXPECT_EQ(UnitSelector::selectVoiced(nasalsOnly, query(17, 220.0f)), nullptr);
    EXPECT_EQ(UnitSelector::selectVoiced(nasalsOnly, query(2, 220.0f)), nullptr);
    EXPECT_NE(UnitSelector::selectVoiced(nasalsOnly, query(16, 220.0f)), nullptr);
}

TEST(VocalUnit, CostWeighsPitchLevelArticulationAndLength) {
    const float f = 220.0f;
    // A semitone is a factor of 2 to the 1/12, so from 220 Hz these are about 261.6 and 277.2 Hz.
    const float up3 = f * std::pow(2.0f, 3.0f / 12.0f);
    const float up4 = f * std::pow(2.0f, 4.0f / 12.0f);
    {
        // 3 semitones off (1.05) beats exact pitch one dynamic step away (1.5): within the window, both can win.
        const SourceIdentity id = sampledSinger({voiced(2, up3, 1), voiced(2, f, 2)});
        // Both draws are possible because the costs differ by 1.5 - 1.05 = 0.45, which is just the
        // width of the window.
        const auto picks = reachable([&](const UnitQuery& q) { return UnitSelector::selectVoiced(id, q); }, query(2, f));
        EXPECT_EQ(picks, (std::set<int>{0, 1}));
    }
    {
        // 4 semitones off (2.55) loses to the level mismatch (1.5) by more than the window.
        const SourceIdentity id = sampledSinger({voiced(2, up4, 1), voiced(2, f, 2)});
        // Here the gap is 2.55 - 1.5 = 1.05, well past the window of 0.45, so no draw can return
        // unit 0.
        const auto picks = reachable([&](const UnitQuery& q) { return UnitSelector::selectVoiced(id, q); }, query(2, f));
        EXPECT_EQ(picks, (std::set<int>{1}));
    }
    {
        // Without a query pitch the pitch term vanishes: level decides.
        const SourceIdentity id = sampledSinger({voiced(2, 100.0f, 2), voiced(2, f, 0)});
        EXPECT_EQ(UnitSelector::selectVoiced(id, query(2, 0.0f, 1.0f))->index, 0);
        EXPECT_EQ(UnitSelector::selectVoiced(id, query(2, 0.0f, 0.0f))->index, 1);
        // The 100 Hz unit is about 13.7 semitones below the query. That costs more than the other
        // unit's two dynamic steps.
        EXPECT_EQ(UnitSelector::selectVoiced(id, query(2, f, 1.0f))->index, 1) << "far pitch outweighs level";
    }
    {
        // A different articulation costs 6.
        const SourceIdentity id = sampledSinger({voiced(2, f, 1, 0.0, Articulation::Attack), voiced(2, up4, 0)});
        UnitQuery q = query(2, f);
        // Unit 0 costs 6 for its articulation. Unit 1 costs 2.55 for pitch and 1.5 for level, 4.05
        // in all, and wins. Once the query asks for Attack, unit 0 costs nothing and unit 1 pays
        // the 6 on top.
        EXPECT_EQ(UnitSelector::selectVoiced(id, q)->index, 1);
        q.articulation = Articulation::Attack;
        EXPECT_EQ(UnitSelector::selectVoiced(id, q)->index, 0);
    }
    {
        // Longer recordings are preferred up to 1.5 s: 1.5 s (-2.4) and 1.21875 s (-1.95) differ by exactly the
        // window, so both are candidates; 1.2 s (-1.92) falls outside it; 3 s earns no more than 1.5 s.
        const SourceIdentity edge = sampledSinger({voiced(2, f, 1, 1.5), voiced(2, f, 1, 1.21875)});
        const SourceIdentity beyond = sampledSinger({voiced(2, f, 1, 1.5), voiced(2, f, 1, 1.2)});
        const SourceIdentity capped = sampledSinger({voiced(2, f, 1, 3.0), voiced(2, f, 1, 1.5)});
        auto picks = [&](const SourceIdentity& id) {
            return reachable([&](const UnitQuery& q) { return UnitSelector::selectVoiced(id, q); }, query(2, f));
        };
        EXPECT_EQ(picks(edge), (std::set<int>{0, 1}));
        // 2.4 - 1.92 is 0.48, just over the window of 0.45, so only the longer unit is left.
        EXPECT_EQ(picks(beyond), (std::set<int>{0}));
        EXPECT_EQ(picks(capped), (std::set<int>{0, 1}));
    }
}

TEST(VocalUnit, TieBreakTakesTheDrawAmongAtMostSixteen) {
    SourceIdentity id;
    id.sampled = true;
    // Twenty equal units are four more than can be candidates. Units 16 to 19 are never returned,
    // whatever the draw.
    for (int i = 0; i < 20; ++i)
        id.units.add(voiced(4, 300.0f));
    for (std::uint32_t r = 0; r < 100; ++r) {
        const VocalUnit* u = UnitSelector::selectVoiced(id, query(4, 300.0f, 0.5f, r));
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->index, static_cast<int>(r % 16));
    }
    // The draw has to stay unsigned: 4294967295 % 16 is 15, whereas the same bits as a signed int
    // are -1 and would leave a remainder of -1.
    const VocalUnit* last = UnitSelector::selectVoiced(id, query(4, 300.0f, 0.5f, 0xFFFFFFFFu));
    EXPECT_EQ(last->index, static_cast<int>(0xFFFFFFFFu % 16));
}

TEST(VocalUnit, NonFiniteQueriesStillAnswer) {
    const SourceIdentity id = sampledSinger({voiced(2, 220.0f), voiced(2, 330.0f)});
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // A non-finite level spoils the cost of both units, and NaN loses every comparison, so a plain
    // search for the minimum would find no winner. The selector still has to return a unit.
    for (float level : {nan, inf, -inf}) {
        const VocalUnit* u = UnitSelector::selectVoiced(id, query(2, 220.0f, level));
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->index, 0) << "the first unit stands in when no cost is finite";
    }
    EXPECT_NE(UnitSelector::selectVoiced(id, query(2, nan)), nullptr);
    EXPECT_NE(UnitSelector::selectVoiced(id, query(2, inf)), nullptr);
}

TEST(VocalUnit, NoiseSelection) {
    const SourceIdentity id = sampledSinger({noise(1, 0), noise(1, 2), noise(10, 1), noise(6, 1)});
    // Neither vowel nor pitch is asked for, so within a noise class the level decides: 1.0 goes to
    // dynamic 2 and 0.0 to dynamic 0.
    UnitQuery q = query(-1, 0.0f, 1.0f);
    q.noiseClass = 1;
    EXPECT_EQ(UnitSelector::selectNoise(id, q)->index, 1) << "loud matches level 1";
    q.level = 0.0f;
    EXPECT_EQ(UnitSelector::selectNoise(id, q)->index, 0);
    q.noiseClass = 0;
    EXPECT_EQ(UnitSelector::selectNoise(id, q), nullptr);
    q.noiseClass = 2;
    EXPECT_EQ(UnitSelector::selectNoise(id, q), nullptr) << "no unit of that class";
    // Asking is more lenient than filing. Class 200 is read as 10 here, whereas add leaves a unit
    // of class 11 out of every list.
    q.noiseClass = 200;
    ASSERT_NE(UnitSelector::selectNoise(id, q), nullptr);
    EXPECT_EQ(UnitSelector::selectNoise(id, q)->noiseClass, 10) << "above 10 asks the breath list";
}

TEST(VocalUnit, EnsembleSelection) {
    VocalUnitIndex layer;
    EXPECT_EQ(UnitSelector::selectEnsemble(layer, 2, 220.0f, 0.5f), nullptr);
    // The layer can be passed by reference or by pointer, and a null pointer gives the same answer
    // as an empty layer.
    EXPECT_EQ(UnitSelector::selectEnsemble(nullptr, 2, 220.0f, 0.5f), nullptr);
    layer.add(voiced(2, 220.0f)); // not an ensemble unit: never chosen
    EXPECT_EQ(UnitSelector::selectEnsemble(layer, 2, 220.0f, 0.5f), nullptr);

    // Units 2, 3 and 4 each differ from unit 1 in one property, namely vowel, pitch and dynamic,
    // so each query below can be won by one of them. Unit 5 differs in none and tests the order of
    // equals; there is no random draw in this selection.
    layer.add(ensembleUnit(2, 220.0f, 1));  // 1
    layer.add(ensembleUnit(7, 220.0f, 1));  // 2
    layer.add(ensembleUnit(2, 440.0f, 1));  // 3
    layer.add(ensembleUnit(2, 220.0f, 2));  // 4
    layer.add(ensembleUnit(2, 220.0f, 1));  // 5, equal to 1
    EXPECT_EQ(UnitSelector::selectEnsemble(layer, 2, 220.0f, 0.5f)->index, 1) << "the earlier of equals";
    EXPECT_EQ(UnitSelector::selectEnsemble(&layer, 7, 220.0f, 0.5f)->index, 2);
    EXPECT_EQ(UnitSelector::selectEnsemble(layer, 2, 440.0f, 0.5f)->index, 3);
    EXPECT_EQ(UnitSelector::selectEnsemble(layer, 2, 220.0f, 1.0f)->index, 4);
    // Pitch is linear: 12 semitones (cost 12) outweigh a vowel change IY -> AH (about 9.1) at the right pitch.
    EXPECT_EQ(UnitSelector::selectEnsemble(layer, 7, 440.0f, 0.5f)->index, 3);
    // No pitch on either side: pitch is ignored.
    EXPECT_EQ(UnitSelector::selectEnsemble(layer, 7, 0.0f, 0.5f)->index, 2);
    // A negative vowel is compared through tract 0.
    EXPECT_NE(UnitSelector::selectEnsemble(layer, -1, 220.0f, 0.5f), nullptr);
    // A NaN pitch is no pitch; an infinite one leaves no finite cost and so no unit.
    EXPECT_EQ(UnitSelector::selectEnsemble(layer, 2, std::numeric_limits<float>::quiet_NaN(), 0.5f)->index, 1);
    // This differs from selectVoiced, which still returns a unit for an infinite pitch. A caller
    // has to be ready for null here even when the layer holds ensemble units.
    EXPECT_EQ(UnitSelector::selectEnsemble(layer, 2, std::numeric_limits<float>::infinity(), 0.5f), nullptr);
}

TEST(VocalUnit, SelectorsAllocateNothing) {
    SourceIdentity id = sampledSinger({voiced(2, 220.0f, 1, 0.5), voiced(7, 330.0f), noise(1), noise(10)});
    // The extra units spread over tracts 0 to 10 so that the selectors have several candidates to
    // weigh. All the filling is done before the counter exists, because adding units allocates.
    for (int i = 0; i < 30; ++i)
        id.units.add(voiced(i % 11, 100.0f + 10.0f * static_cast<float>(i)));
    VocalUnitIndex layer;
    layer.add(ensembleUnit(2, 220.0f, 1));
    layer.add(ensembleUnit(7, 440.0f, 2));
    const VocalUnit* sink = nullptr;
    test::AllocationCounter counter;
    for (std::uint32_t r = 0; r < 200; ++r) {
        // The 200 rounds also cover the odd inputs: vowels run from -1 to 17, noise classes from 0
        // to 11, pitch from 90 to 289 Hz and level from 0 to 0.995. The paths that borrow a vowel
        // or return null are counted too.
        UnitQuery q = query(static_cast<int>(r % 19) - 1, 90.0f + static_cast<float>(r), 0.005f * static_cast<float>(r), r);
        q.noiseClass = static_cast<std::uint8_t>(r % 12);
        sink = UnitSelector::selectVoiced(id, q);
        sink = UnitSelector::selectNoise(id, q) ? sink : nullptr;
        sink = UnitSelector::selectEnsemble(layer, q.vowel, q.pitchHz, q.level) ? sink : nullptr;
    }
    EXPECT_EQ(counter.count(), 0u);
    (void)sink;
}

} // namespace
} // namespace quillmora

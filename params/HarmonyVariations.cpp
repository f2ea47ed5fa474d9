/*
 * Turns text tables of parameter ids and choice labels into the harmony variations the built-in
 * choirs offer, then picks, retunes and orders the choirs for the menu. resolveSettings turns each
 * text into a parameter and a host value, noting in `unresolved` the ones that match nothing, and
 * applySettings writes the results into a record. attachVariations has to run before offerLineup:
 * the second layers its tweaks on the variationBase that the first stores, and it renames a preset
 * that the first looks up by its old name. presetVariation and choirLineup only read the finished
 * table.
 */
#include "params/HarmonyVariations.h"

#include "params/ChoirPresets.h"

#include <algorithm>
#include <string_view>

namespace quillmora {

// Looks up every id and label once, so that applying a setting later needs no text search. A text
// that fails is reported and left out while the others are kept, so the result can be shorter than
// the input, but the order of the survivors is unchanged.
std::vector<ParamSetting> resolveSettings(const std::vector<SettingText>& texts,
                                          std::vector<std::string>& unresolved) {
    std::vector<ParamSetting> settings;
    settings.reserve(texts.size());
    for (const SettingText& text : texts) {
        const ParamSpec* spec = findParam(text.id);
        // An unknown id drops just this one setting. The field it was meant to change then keeps
        // whatever the record already held.
        if (spec == nullptr) {
            unresolved.push_back(std::string("no parameter ") + text.id);
            continue;
        }
        float value = text.value;
        // A label takes precedence over the number: when one is given, text.value is ignored.
        // Labels are compared character for character, so a difference in case or spacing counts
        // as no match.
        if (text.label != nullptr) {
            const auto& choices = spec->choices;
            const auto found = std::find(choices.begin(), choices.end(), std::string_view(text.label));
            if (found == choices.end()) {
                unresolved.push_back(std::string(text.id) + " has no choice " + text.label);
                continue;
            }
            // The position in the choice list becomes the host value. With the drone choices in
            // the order OFF, HOME NOTE, HOME & FIFTH, CHORD ROOTS, the label "CHORD ROOTS" is
            // found at position 3 and stored as 3.0.
            value = static_cast<float>(found - choices.begin());
        }
        // Keeps a pointer to the parameter's table entry, not a copy, so that entry has to outlive
        // the settings list.
        settings.push_back({spec, value});
    }
    return settings;
}

// Writes the settings in list order, so when an id occurs twice the later one wins. Values go
// through each parameter's own setter because they are host values and some fields are offset from
// them: a host value of 3 for the melody ends up as 1 in the record. Fields that no setting names
// are left alone, which lets a variation be laid over a complete record.
void applySettings(const std::vector<ParamSetting>& settings, EngineParams& p) {
    for (const ParamSetting& s : settings) s.spec->set(p, s.value);
}

namespace {

using Texts = std::vector<SettingText>;

// Section numbers used to index the id tables below. They are slots, not fixed voice types: in
// WOMEN'S CHOIR the four slots hold first and second sopranos, then first and second altos, which
// is why its TWO-PART variation gives 0 to the first two slots and -2 to the last two.
constexpr int kSopranos = 0;
constexpr int kAltos = 1;
constexpr int kTenors = 2;
constexpr int kBasses = 3;

// The three id tables are indexed by the section constants, so all of them must keep the order
// soprano, alto, tenor, bass. Swapping two entries in one table would still resolve without a
// message but would change the wrong section.
constexpr const char* kEnableIds[kNumSections] = {"s_enable", "a_enable", "t_enable", "b_enable"};
constexpr const char* kFollowIds[kNumSections] = {"s_follow", "a_follow", "t_follow", "b_follow"};
constexpr const char* kCustomIds[kNumSections] = {"s_followcustom", "a_followcustom", "t_followcustom",
                                                  "b_followcustom"};

// Has to equal the choice label of the melody parameter exactly. Otherwise resolveSettings drops
// the setting from every arrangement that uses it, and those variations keep the melody voice of
// the preset's base record.
constexpr const char* kAutoMelody = "Auto (the harmony decides)";

// Appends any number of setting lists to the first, from left to right. The first list is taken by
// value, so the shared lists passed in are not changed. Because applySettings lets the last value
// win, an extra can override a setting from the common part.
template <typename... More>
Texts with(Texts texts, const More&... more) {
    (texts.insert(texts.end(), more.begin(), more.end()), ...);
    return texts;
}

// Every FOLLOW variation also keeps the follow intervals inside the scale.
template <typename... More>
Texts follow(const char* stack, const More&... more) {
    // The mode is written out because a variation starts from the preset's base record, which may
    // be in another mode; the record's default is ARRANGE. The stack "CUSTOM (per section)" makes
    // the per-section follow intervals count, so every variation here that uses custom() passes
    // that stack.
    return with(Texts{{"mode", "FOLLOW"}, {"followdiatonic", true}, {"followstack", stack}}, more...);
}

template <typename... More>
Texts arrange(const char* melody, const More&... more) {
    // Sets only the mode and who has the tune. The arrangement style is left to the preset's base
    // record unless a style() list is added, which is how the same call yields gospel chords in
    // one choir and a hymn in another.
    return with(Texts{{"mode", "ARRANGE"}, {"melody", melody}}, more...);
}

// Steps are scale steps from the tune, so an interval is one less than its name: -2 is a third
// below, -3 a fourth below, -4 a fifth below, 2 a third above, and 0 is the tune itself. The
// follow choice has to be set to "Custom" as well, since the step count is used only with that
// choice.
Texts custom(int section, int steps) { return {{kFollowIds[section], "Custom"}, {kCustomIds[section], steps}}; }
// Takes the section out through its enable switch. The variations that want fewer parts, such as
// duets and trios, depend on this, because a section they do not mention keeps the state it has in
// the preset.
Texts off(int section) { return {{kEnableIds[section], false}}; }
Texts style(const char* label) { return {{"style", label}}; }
// Takes "OFF" as well as the drone kinds. The variations described as having no drone pass it
// explicitly, because a drone set in the preset's base record would otherwise carry over into
// them.
Texts drone(const char* label) { return {{"drone", label}}; }
// Separates a true unison from octaves. In GREGORIAN SCHOLA, UNISON and OCTAVES use the same
// "UNISON DOUBLES" stack; the first adds this setting, while the second leaves the register as the
// preset has it.
Texts aroundLead() { return {{"register", "AROUND LEAD"}}; }
// Can only switch the answering on. A variation without it does not switch answering off; it keeps
// the value from the preset's base record.
Texts answerOn() { return {{"answer", true}}; }

// A variation as written in the tables, its settings still in text form. addVariations turns it
// into a PresetVariation with resolved settings and copies the name and description across.
struct VariationDef {
    std::string name;
    std::string description;
    Texts settings;
};

// The arranged choir with the harmony choosing the melody voice; many presets offer it under their own words.
VariationDef full(const char* name, const char* description) { return {name, description, arrange(kAutoMelody)}; }

// The variations of one choir. The preset is named by its exact text, and defaultVariation is a
// position in the list, so reordering the list without adjusting that number changes which
// variation a freshly loaded preset sings.
struct PresetVariationsDef {
    const char* preset;
    int defaultVariation;
    std::vector<VariationDef> variations;
};

// One menu entry and the changes it makes to its preset. The tweak and trim go under the
// variation, not over it: they alter the base record that all the preset's variations start from,
// so choosing another variation keeps them.
struct LineupChoir {
    const char* group;
    const char* presetName;
    const char* newName;        // null keeps the name
    const char* newDescription; // null keeps the description
    int variation;              // -1 keeps the preset's own default
    Texts tweak;
    float trim;                 // dB added to choirlevel
};

// Returns the first preset whose name matches exactly, or null. The pointer leads into the vector
// itself, so it is good only as long as the vector does not grow, shrink or get reordered; the
// callers here change elements in place only.
ChoirPreset* findPreset(std::vector<ChoirPreset>& presets, std::string_view name) {
    const auto it = std::find_if(presets.begin(), presets.end(), [&](const ChoirPreset& p) { return p.name == name; });
    return it == presets.end() ? nullptr : &*it;
}

// Gives one preset its variations and applies the default one to its params. It should run once
// for a preset: a second run would take params with a variation already applied as the new base,
// and the settings of that variation would leak into all the others.
void addVariations(std::vector<ChoirPreset>& presets, const PresetVariationsDef& def,
                   std::vector<std::string>& unresolved) {
    ChoirPreset* preset = findPreset(presets, def.preset);
    // A name that fits no preset is passed over, and nothing is added to `unresolved` for it,
    // since that list covers parameter ids and choice labels only.
    if (preset == nullptr) return;
    std::vector<PresetVariation> list;
    list.reserve(def.variations.size());
    for (const VariationDef& v : def.variations)
        list.push_back({v.name, v.description, resolveSettings(v.settings, unresolved)});
    // The copy must be taken before the default variation is applied below. If the order were
    // reversed, a default that sets style or drone would leave that value in the base, and a
    // variation that does not mention it would inherit it.
    preset->variationBase = preset->params;
    preset->variations = std::move(list);
    preset->defaultVariation = def.defaultVariation;
    // The check guards the clamp as well as the indexing: with an empty list the upper bound would
    // be -1, below the lower bound of 0, which std::clamp does not allow.
    if (!preset->variations.empty()) {
        preset->defaultVariation =
            std::clamp(preset->defaultVariation, 0, static_cast<int>(preset->variations.size()) - 1);
        // Brings params in line with the ChoirPreset rule that it holds the settings with the
        // default variation applied, while variationBase stays as it was captured.
        preset->variations[static_cast<std::size_t>(preset->defaultVariation)].apply(preset->params);
    }
}

} // namespace

// Fills in variations for the presets named in the table; a preset not named there keeps an empty
// list, which offerLineup and presetVariation handle separately. The variations defined first are
// shared: each preset receives its own copy, but editing one here changes it for every choir that
// lists it.
void attachVariations(std::vector<ChoirPreset>& presets, std::vector<std::string>& unresolved) {
    // Leaves the register alone, so each section doubles the tune where the preset places it.
    // Choirs that need everyone on the very same note define their own UNISON with aroundLead().
    const VariationDef vUnison{"UNISON", "Everyone sings the tune, each voice in its own octave",
                               follow("UNISON DOUBLES")};
    const VariationDef vHighLow{
        "HIGH & LOW",
        "The tune in the middle, one part a third above it, one a third below, the basses an octave down",
        follow("THIRDS ABOVE & BELOW")};
    const VariationDef vTuneOnTop{"TUNE ON TOP", "The tune on top with two parts below it: the classic backing stack",
                                  follow("TRIAD BELOW")};
    // Only moves the tune to another section. The parts around it come from the preset's own
    // style, so the same entry sounds different from choir to choir.
    const VariationDef vTenorTune{"TUNE IN THE TENORS", "The men carry the tune, the women's parts move above it",
                                  arrange("Tenors")};
    const VariationDef vFifths{"OPEN FIFTHS",
                               "No thirds: the tune with a fifth above and a fourth below it, hollow, ancient, huge",
                               follow("POWER (5ths)")};
    const VariationDef vAltoTune{"SOPRANOS ABOVE THE TUNE",
                                 "The tune in the second section, the top voices float above it", arrange("Altos")};
    const VariationDef vTriadAbove{"TRIAD ABOVE",
                                   "The tune at the bottom with a third and a fifth above it: bright and lifting",
                                   follow("TRIAD ABOVE")};
    // The tune goes to the second section and the fourth is switched off, which leaves one part on
    // either side of it. Without off(kBasses) the basses would sing on as the preset has them; the
    // GEORGIAN TRIO entries leave it out on purpose, to have a bass for the drone.
    const VariationDef vSisterTrio{
        "SISTER TRIO",
        "Three close parts moving with the chords, the tune in the middle (the 1940s vocal trio sound)",
        arrange("Altos", style("CHORD TRIO"), off(kBasses))};
    // Carries exactly the same settings as vSisterTrio and differs only in its name and
    // description. A change to the sound of one does not reach the other.
    const VariationDef vTrio{"CHORD NOTES ABOVE & BELOW",
                             "The tune in the middle, the nearest chord note above it and the nearest chord note "
                             "below it (country and worship trios)",
                             arrange("Altos", style("CHORD TRIO"), off(kBasses))};

    // Positions in each list are the variation numbers that presetVariation and the lineup rows
    // use, so new entries belong at the end. The SUNDAY row in offerLineup asks for number 5,
    // which is "GOSPEL 7THS & 9THS"; inserting an entry anywhere before it would make that row
    // pick vHighLow instead. Entries built with full() or arrange() and no style differ between
    // choirs through the preset's own style.
    const std::vector<PresetVariationsDef> defs = {
        {"ABBEY 24", 3, {
            vUnison,
            vHighLow,
            vTuneOnTop,
            full("FULL 4-PART", "Sopranos on the tune, altos, tenors and basses in four-part chords under it"),
            vTenorTune,
            vFifths,
        }},
        {"SUNDAY", 1, {
            {"UNISON SHOUT", "The whole choir on the tune, women and men an octave apart", follow("UNISON DOUBLES")},
            full("THREE-PART GOSPEL", "Sopranos, altos and tenors in close gospel chords that follow the tune"),
            {"STACKED ABOVE", "The tune at the bottom, the altos and sopranos stacked a third and a fifth above it",
             follow("TRIAD ABOVE")},
            vTuneOnTop,
            vHighLow,
            {"GOSPEL 7THS & 9THS",
             "Close gospel chords with the 7th and the 9th added (never a semitone from the tune)",
             arrange("Sopranos", style("GOSPEL 7THS & 9THS"))},
            {"CALL & RESPONSE",
             "The lead calls, the choir answers: it sings the end of each phrase back in the pause after it, in "
             "three-part gospel harmony", arrange(kAutoMelody, answerOn())},
        }},
        {"HEAVEN", 3, {
            vUnison,
            vFifths,
            vHighLow,
            full("FULL SSAA", "Four women's parts in soft, open chords"),
            vAltoTune,
        }},
        {"UNDERWORLD", 3, {
            {"LOW UNISON", "Tenors and basses on the tune in octaves", follow("UNISON DOUBLES")},
            vFifths,
            vTuneOnTop,
            full("DARK CHORDS", "Low, dark chords with the basses doubling the roots"),
        }},
        {"70s SOUL", 3, {
            vUnison,
            vHighLow,
            vTriadAbove,
            full("SOUL TRIAD", "Close three-part soul harmony that follows the chords"),
            vTuneOnTop,
            vSisterTrio,
            {"CALL & RESPONSE",
             "The backing singers answer each phrase: the end of it sung back in close harmony in the pause after it",
             arrange(kAutoMelody, answerOn())},
        }},
        {"STADIUM", 0, {
            full("CROWD UNISON", "The whole crowd on the tune in octaves"),
            vFifths,
            vHighLow,
            {"CALL & RESPONSE", "The crowd shouts the end of each line back in the pause after it",
             arrange(kAutoMelody, answerOn())},
        }},
        {"WHISPER CHOIR", 2, {
            vUnison,
            vFifths,
            full("CINEMATIC CHORDS", "Wide, soft film-score chords under the tune"),
            vTenorTune,
        }},
        {"CHAMBER 8", 2, {
            {"DUET", "Two parts: the tune and a part a third below it (tenors and basses rest)",
             follow("CUSTOM (per section)", custom(kSopranos, 0), custom(kAltos, -2), off(kTenors), off(kBasses))},
            vHighLow,
            full("CLOSE 4-PART", "One quartet per part in close four-part harmony"),
            vTenorTune,
            {"JAZZ CLOSE", "The tune on top, the other parts tucked close under it with 6ths, 7ths and 9ths",
             arrange("Sopranos", style("JAZZ CLOSE"))},
        }},
        {"POP STACK", 3, {
            {"TIGHT DOUBLES", "Every singer doubles the tune, close to the lead's own octave",
             follow("UNISON DOUBLES", aroundLead())},
            vHighLow,
            vTriadAbove,
            full("POP STACK", "Pop backing chords that follow the song, the tune on top"),
            vTuneOnTop,
            vTrio,
            {"CALL & RESPONSE", "The backing singers answer each phrase: the end of it sung back in the pause after it",
             arrange(kAutoMelody, answerOn())},
        }},
        {"EPIC 64", 2, {
            {"EPIC OCTAVES", "Women on the tune, men an octave and two octaves below", follow("UNISON DOUBLES")},
            vFifths,
            full("EPIC CHORDS", "Wide trailer chords with doubled roots in the basses"),
            vTenorTune,
        }},
        {"QUILLMORA", 3, {
            {"TREBLES ALONE", "The boys sing the tune alone",
             follow("CUSTOM (per section)", custom(kSopranos, 0), off(kAltos), off(kTenors), off(kBasses))},
            vUnison,
            {"ORGANUM", "The tune with a fifth above and a fourth below: medieval chant harmony",
             follow("POWER (5ths)")},
            full("FULL ANGLICAN", "Trebles on the tune, altos, tenors and basses in four-part chords"),
            vTenorTune,
        }},
        {"CHILDREN'S CHOIR", 2, {
            vUnison,
            {"TWO-PART", "The tune and a part a third below it",
             follow("CUSTOM (per section)", custom(kSopranos, 0), custom(kAltos, -2), custom(kTenors, -2),
                    off(kBasses))},
            full("THREE-PART", "Three equal children's parts in light chords"),
        }},
        {"MEN'S CHORUS", 2, {
            {"UNISON & OCTAVES", "All the men on the tune, tenors and basses an octave apart",
             follow("UNISON DOUBLES")},
            vFifths,
            full("FOUR-PART TTBB", "First and second tenors, baritones and basses in four-part chords"),
            {"TUNE IN THE SECOND TENORS", "The tune in the second tenors, first tenors above, basses below",
             arrange("Altos")},
            {"BARBERSHOP",
             "Four close parts with the tune second from the top, the bass on the root and ringing dominant 7ths",
             arrange("Altos", style("BARBERSHOP"))},
        }},
        {"GANG VOCALS", 0, {
            full("GANG UNISON", "Everyone shouts the tune in unison and octaves"),
            vFifths,
            vHighLow,
            {"CALL & RESPONSE", "The gang shouts the end of each line back in the pause after it",
             arrange(kAutoMelody, answerOn())},
        }},
        {"WOMEN'S CHOIR", 3, {
            vUnison,
            {"TWO-PART", "Sopranos on the tune, altos a third below",
             follow("CUSTOM (per section)", custom(kSopranos, 0), custom(kAltos, 0), custom(kTenors, -2),
                    custom(kBasses, -2))},
            vHighLow,
            full("FULL SSAA", "First and second sopranos, first and second altos in four-part chords"),
            vAltoTune,
            vSisterTrio,
        }},
        {"OPERA CHORUS", 1, {
            {"UNISON & OCTAVES", "The whole chorus on the tune, women and men an octave apart: the big opera unison",
             follow("UNISON DOUBLES")},
            full("FULL CHORUS", "Four-part opera chorus, the sopranos on the tune"),
            vTenorTune,
            vHighLow,
        }},
        {"BAROQUE CHORUS", 2, {
            vUnison,
            vHighLow,
            full("FULL 4-PART", "Four-part chorale, the sopranos on the tune"),
            vTenorTune,
        }},
        {"RENAISSANCE CONSORT", 2, {
            vUnison,
            vFifths,
            full("CLOSE 4-PART", "Four pure parts close together, the tune on top"),
            {"TUNE IN THE TENORS", "The old way: the tune held in the tenors, the other parts weave round it",
             arrange("Tenors")},
        }},
        {"GREGORIAN SCHOLA", 0, {
            {"UNISON", "Everyone on the same note: plainchant", follow("UNISON DOUBLES", aroundLead())},
            {"ANTIPHONY", "The choir answers each phrase in unison, like two half-choirs taking turns",
             follow("UNISON DOUBLES", aroundLead(), answerOn())},
            {"ORGANUM", "Half the choir a fourth below in parallel: the first harmony, from the Middle Ages",
             follow("CUSTOM (per section)", aroundLead(), custom(kSopranos, 0), custom(kAltos, 0), custom(kTenors, -3),
                    custom(kBasses, -3))},
            {"OCTAVES", "The tune with the low voices an octave down", follow("UNISON DOUBLES")},
        }},
        {"NUNS' SCHOLA", 0, {
            {"UNISON", "Everyone on the same note: plainchant", follow("UNISON DOUBLES", aroundLead())},
            {"ANTIPHONY", "The choir answers each phrase in unison, like two half-choirs taking turns",
             follow("UNISON DOUBLES", aroundLead(), answerOn())},
            {"ORGANUM", "Half the choir a fifth below in parallel: medieval harmony",
             follow("CUSTOM (per section)", aroundLead(), custom(kSopranos, 0), custom(kAltos, 0), custom(kTenors, -4),
                    custom(kBasses, -4))},
        }},
        {"MEDITATIVE CHANT", 1, {
            vUnison,
            full("FOUR-PART PRAYER", "Soft four-part chords, the tune on top"),
            vFifths,
        }},
        {"CONGREGATION", 0, {
            {"EVERYONE ON THE TUNE", "The whole church on the tune, the men an octave down", follow("UNISON DOUBLES")},
            full("A FEW SING PARTS", "Most on the tune, the confident ones in four-part harmony"),
            vHighLow,
        }},
        {"CAROLERS", 1, {
            vUnison,
            full("FOUR-PART CAROL", "Sopranos on the tune, four-part harmony"),
            vAltoTune,
        }},
        {"WELSH MALE CHOIR", 2, {
            {"UNISON & OCTAVES", "All the men on the tune, tenors and basses an octave apart",
             follow("UNISON DOUBLES")},
            vFifths,
            full("FOUR-PART HYMN", "First tenors on the tune, four-part men's hymn harmony"),
            {"TUNE IN THE SECOND TENORS", "The tune in the second tenors, the first tenors above it", arrange("Altos")},
        }},
        {"SOUTH AFRICAN CHOIR", 0, {
            {"CALL & RESPONSE", "The lead calls, the choir answers each phrase in deep harmony",
             arrange(kAutoMelody, answerOn())},
            full("FULL HARMONY", "The choir sings with the lead in deep, blended harmony"),
            {"LOW UNISON", "Everyone on the tune in octaves", follow("UNISON DOUBLES")},
        }},
        {"DALMATIAN KLAPA", 0, {
            full("CLOSE HARMONY", "The first tenor on the tune, the others in close harmony under it"),
            {"UNISON & OCTAVES", "Everyone on the tune in octaves", follow("UNISON DOUBLES")},
            vTuneOnTop,
        }},
        {"CORSICAN TRIO", 0, {
            {"THREE VOICES", "The tune in the middle, a voice below it and a voice above it",
             arrange("Altos", style("CHORD TRIO"), off(kBasses))},
            {"UNISON", "All three on the same note", follow("UNISON DOUBLES", aroundLead())},
            vFifths,
        }},
        {"SEA SHANTY CREW", 0, {
            {"CALL & RESPONSE", "The shantyman sings the line, the crew bellows it back in the pause",
             arrange(kAutoMelody, answerOn())},
            full("ALL TOGETHER", "The whole crew sings with the shantyman"),
            {"LOOSE THIRDS", "The crew with a part a third above and a part a third below",
             follow("THIRDS ABOVE & BELOW")},
        }},
        {"FILMI CHORUS", 0, {
            {"UNISON & OCTAVES", "Women and men on the refrain together, an octave apart", follow("UNISON DOUBLES")},
            {"WOMEN'S CHORUS", "Only the women, on the tune",
             follow("CUSTOM (per section)", custom(kSopranos, 0), custom(kAltos, 0), off(kTenors), off(kBasses))},
            {"CALL & RESPONSE", "The chorus answers each line in unison", follow("UNISON DOUBLES", answerOn())},
        }},
        {"MAQAM CHORUS", 0, {
            {"UNISON", "Everyone on the singer's note, every turn of the tune with it",
             follow("UNISON DOUBLES", aroundLead())},
            {"OCTAVES", "The tune with the low voices an octave down", follow("UNISON DOUBLES")},
            {"CALL & RESPONSE", "The chorus answers each phrase in unison",
             follow("UNISON DOUBLES", aroundLead(), answerOn())},
        }},
        {"SALSA CORO", 0, {
            {"CORO ANSWERS", "The coro answers each line in close parallel harmony", follow("TRIAD BELOW", answerOn())},
            {"CORO IN THIRDS", "A part a third above the tune and one a third below, all the way",
             follow("THIRDS ABOVE & BELOW")},
            {"UNISON", "The coro doubles the tune", follow("UNISON DOUBLES")},
        }},
        {"BLUEGRASS TRIO", 0, {
            {"HIGH LONESOME TRIO", "The tune, the next chord note above it (tenor) and the next below it (baritone)",
             arrange("Altos", style("CHORD TRIO"), off(kBasses))},
            vUnison,
            {"TENOR ABOVE", "Only a tenor part, a third above the tune",
             follow("CUSTOM (per section)", custom(kSopranos, 2), custom(kAltos, 0), off(kTenors), off(kBasses))},
        }},
        {"BROADWAY ENSEMBLE", 2, {
            {"ENSEMBLE UNISON", "Everyone on the tune, women and men an octave apart", follow("UNISON DOUBLES")},
            {"SPLIT HARMONY", "A part a third above the tune and one a third below", follow("THIRDS ABOVE & BELOW")},
            full("FULL FINALE", "Four-part harmony, the sopranos on the tune, a big finish"),
        }},
        {"VOCAL JAZZ GROUP", 2, {
            vUnison,
            vTrio,
            {"JAZZ CLOSE", "The tune on top, the other parts tucked close under it with 6ths, 7ths and 9ths",
             arrange("Sopranos", style("JAZZ CLOSE"))},
        }},
        {"TAVERN SINGALONG", 0, {
            full("ALL TOGETHER", "Everyone joins the refrain in unison and octaves"),
            {"WITH THIRDS", "A few voices add a third above and below", follow("THIRDS ABOVE & BELOW")},
            {"CALL & RESPONSE", "The room shouts each line back", arrange(kAutoMelody, answerOn())},
        }},
        {"PROTEST MARCH", 0, {
            {"CALL & RESPONSE", "The crowd shouts each line back to the leader", arrange(kAutoMelody, answerOn())},
            full("ALL TOGETHER", "The crowd shouts with the leader"),
            vFifths,
        }},
        {"ARENA SINGALONG", 0, {
            full("CROWD SINGS ALONG", "The whole arena on the tune in octaves"),
            {"CROWD ANSWERS", "The crowd sings each line back to the stage", arrange(kAutoMelody, answerOn())},
            vHighLow,
        }},
        {"BYZANTINE CHANT", 0, {
            {"ISON ON THE HOME NOTE",
             "The chanters on the tune in unison, the isokrates holding the home note under it",
             follow("UNISON DOUBLES", aroundLead(), drone("HOME NOTE"))},
            {"ISON ON HOME & FIFTH", "The ison split between the home note and the fifth above it",
             follow("UNISON DOUBLES", aroundLead(), drone("HOME & FIFTH"))},
            {"ISON FOLLOWS THE CHORDS",
             "The ison moves to the root of the chord the tune implies, held until it changes",
             follow("UNISON DOUBLES", aroundLead(), drone("CHORD ROOTS"))},
            {"CHANT IN OCTAVES", "No ison: everyone on the tune, the low voices an octave down",
             follow("UNISON DOUBLES", drone("OFF"))},
        }},
        {"GEORGIAN TRIO", 0, {
            {"THREE VOICES OVER A DRONE", "A voice above the tune, the tune, the bass holding the home note",
             arrange("Altos", style("CHORD TRIO"), drone("HOME NOTE"))},
            {"DRONE ON THE CHORD ROOTS", "The bass moves to each chord's root and holds it",
             arrange("Altos", style("CHORD TRIO"), drone("CHORD ROOTS"))},
            {"FIFTHS OVER A DRONE", "The top voice a fifth above the tune, the bass holding the home note",
             follow("POWER (5ths)", drone("HOME NOTE"))},
            {"THREE MOVING VOICES", "No drone: the bass sings its own part",
             arrange("Altos", style("CHORD TRIO"), drone("OFF"))},
        }},
        {"BALKAN WOMEN", 0, {
            {"TUNE OVER A DRONE", "Everyone on the tune, the low altos holding the home note",
             follow("UNISON DOUBLES", drone("HOME NOTE"))},
            {"TUNE OVER HOME & FIFTH", "The drone split between the home note and the fifth",
             follow("UNISON DOUBLES", drone("HOME & FIFTH"))},
            {"CLOSE PARTS OVER A DRONE", "A part a third above the tune and one below it, over the drone",
             follow("THIRDS ABOVE & BELOW", drone("HOME NOTE"))},
            {"UNISON", "No drone: everyone on the tune", follow("UNISON DOUBLES", drone("OFF"))},
        }},
        {"NORDIC RITUAL", 0, {
            {"LOW UNISON OVER A DRONE", "The men on the tune in their low register, the basses holding the home note",
             follow("UNISON DOUBLES", drone("HOME NOTE"))},
            {"OPEN FIFTHS OVER A DRONE", "A fifth above and a fourth below the tune, over the drone",
             follow("POWER (5ths)", drone("HOME NOTE"))},
            {"DRONE ON HOME & FIFTH", "The tune over a drone split between the home note and the fifth",
             follow("UNISON DOUBLES", drone("HOME & FIFTH"))},
            {"LOW UNISON", "No drone: everyone on the tune", follow("UNISON DOUBLES", drone("OFF"))},
        }},
        {"WESTERN CHANT", 0, {
            {"UNISON & OCTAVES", "Everyone on the tune, tenors and basses an octave apart", follow("UNISON DOUBLES")},
            vFifths,
            vHighLow,
            {"OVER A DRONE", "The tune over the basses holding the home note",
             follow("UNISON DOUBLES", drone("HOME NOTE"))},
        }},
        {"ORTHODOX BASSES", 0, {
            full("FULL 4-PART", "Slow block chords, the sopranos on the tune, the basses doubled an octave below"),
            {"UNISON & OCTAVES", "Everyone on the tune, women and men an octave apart", follow("UNISON DOUBLES")},
            {"CHORDS OVER A DRONE",
             "The upper voices in chords, the basses holding the home note (and an octave below it)",
             arrange(kAutoMelody, drone("HOME NOTE"))},
            vFifths,
        }},
        {"ARMY MEN'S CHOIR", 1, {
            {"UNISON & OCTAVES", "All the men on the tune, tenors and basses an octave apart",
             follow("UNISON DOUBLES")},
            full("FOUR-PART TTBB", "First and second tenors, baritones and basses in four-part chords"),
            {"TUNE IN THE SECOND TENORS", "The tune in the second tenors, first tenors above, basses below",
             arrange("Altos")},
            vFifths,
        }},
        {"HUMMING CHORUS", 0, {
            full("FOUR-PART HUM", "Four-part chords hummed, the sopranos on the tune"),
            vUnison,
            vHighLow,
            vTuneOnTop,
        }},
        {"AAH PAD", 0, {
            full("CHORD PAD", "Chords that follow the song, the tune on top"),
            vUnison,
            vHighLow,
            vTuneOnTop,
        }},
        {"OOH PAD", 0, {
            full("CHORD PAD", "Close soul chords that follow the song"),
            vUnison,
            vHighLow,
            vTuneOnTop,
        }},
    };

    // The order of the table does not matter as long as each preset is named once, because a call
    // touches only the preset it finds.
    for (const PresetVariationsDef& def : defs) addVariations(presets, def, unresolved);
}

// Applies the menu rows to the presets in place and returns their indices in row order. Presets
// without a row stay in the table, unchanged and still reachable by number. It should run once, as
// a second run would add every trim again.
std::vector<int> offerLineup(std::vector<ChoirPreset>& presets, std::vector<std::string>& unresolved) {
    // The row order is the menu order, and rows of one group stand together. A variation number
    // here replaces the default from attachVariations: QUILLMORA moves from 3, the four-part
    // setting, to 2, ORGANUM. Where a row changes the default, its description has to describe the
    // new one, since it replaces the preset's text.
    const std::vector<LineupChoir> rows = {
        {"POP & SOUL", "POP STACK", nullptr,
         "Six pop session singers stacked tight round the tune, close-miked, a light dotted-eighth echo behind them",
         -1, {{"echo", 0.08}, {"echotime", "1/8 DOTTED"}, {"echofeedback", 0.2}}, -1.6},
        {"POP & SOUL", "70s SOUL", nullptr,
         "A soul backing group, mostly women, in close soul harmony with warm vibrato, a soft echo", -1,
         {{"echo", 0.06}, {"echotime", "1/4"}, {"echofeedback", 0.15}}, -1.7},
        {"POP & SOUL", "SUNDAY", nullptr,
         "A gospel mass choir in rich gospel chords with 7ths and 9ths: chest voice, slides, loud and loose, a church",
         5, {{"power", 0.8}}, -0.7},
        {"POP & SOUL", "AAH PAD", nullptr,
         "Sixteen voices on a soft \"aah\": the tune on top, two parts moving under it, a light echo", 3,
         {{"style", "CINEMATIC"}, {"people", 16}, {"choir", "MIXED CHOIR"}, {"formation", "WALL"}, {"echo", 0.07},
          {"echotime", "1/4 DOTTED"}, {"echofeedback", 0.25}}, 0},
        {"CHOIRS", "CHAMBER 8", nullptr, nullptr, -1, {}, -0.9},
        {"CHOIRS", "ABBEY 24", nullptr, nullptr, -1, {}, 1.2},
        {"CHOIRS", "WOMEN'S CHOIR", nullptr,
         "Women's choir (SSAA): first and second sopranos, first and second altos, all in women's registers, warm, "
         "natural vibrato, concert hall", -1, {}, -1},
        {"CHOIRS", "MEN'S CHORUS", nullptr, nullptr, -1, {{"power", 0.7}}, 0.6},
        {"CHOIRS", "CHILDREN'S CHOIR", nullptr, nullptr, -1, {}, 0.3},
        {"CHOIRS", "OPERA CHORUS", nullptr,
         "A full opera chorus round the tune - a third above it, a third below, the basses an octave down - operatic "
         "tone, wide ringing vibrato, an opera house", 3, {{"power", 0.9}, {"vibrato", 1}, {"tone", "OPERATIC"}}, -1.8},
        {"SACRED", "QUILLMORA", nullptr,
         "Men and boys in organum - the tune with a fifth above it and a fourth below, the oldest harmony - straight "
         "tone, a stone quillmora", 2, {}, -1.8},
        {"SACRED", "GREGORIAN SCHOLA", nullptr, nullptr, -1, {}, -1.5},
        {"SACRED", "CONGREGATION", nullptr, nullptr, -1, {}, 0},
        {"CINEMATIC", "EPIC 64", nullptr, nullptr, -1, {}, 1.3},
        {"CINEMATIC", "HEAVEN", nullptr,
         "Women on a soft \"ooh\" in open four-part chords, straight tone, a large hall and a light echo", 3,
         {{"singon", "OOH"}, {"echo", 0.06}, {"echotime", "1/2"}, {"echofeedback", 0.25}}, 2.7},
        {"CINEMATIC", "UNDERWORLD", nullptr,
         "Low men in dark chords with an octave below the basses, a light dark echo", 3,
         {{"suboctave", "A FEW"}, {"echo", 0.05}, {"echotime", "1/2"}, {"echofeedback", 0.2}}, 0.5},
        {"CINEMATIC", "WHISPER CHOIR", "HUSH", "Breathy, whispered voices in wide, soft film chords, a large group", -1,
         {}, -1.7},
        {"CROWD", "STADIUM", nullptr,
         "A stadium crowd chanting the line in unison and octaves, shouted and loose, the stadium's slapback", 0,
         {{"echo", 0.12}, {"echotime", "1/4"}, {"echofeedback", 0.1}}, 1.6},
        {"CROWD", "GANG VOCALS", nullptr, nullptr, -1, {}, 0.6},
        {"CROWD", "TAVERN SINGALONG", nullptr, nullptr, -1, {}, 0.9},
    };

    std::vector<int> lineup;
    lineup.reserve(rows.size());
    for (const LineupChoir& row : rows) {
        ChoirPreset* preset = findPreset(presets, row.presetName);
        // A row without a matching preset adds nothing to the lineup, so the lineup can be shorter
        // than the table and a position in it need not equal the row number.
        if (preset == nullptr) continue;
        preset->group = row.group;
        // From here on the preset is found only under its new name: WHISPER CHOIR becomes HUSH,
        // and a later lookup of the old name returns null. The index stored in the lineup is
        // unaffected.
        if (row.newName != nullptr) preset->name = row.newName;
        if (row.newDescription != nullptr) preset->description = row.newDescription;
        const std::vector<ParamSetting> tweak = resolveSettings(row.tweak, unresolved);
        // Without variations params is the record in use, so the tweak and trim go straight into
        // it, and the base is then copied from it to keep the two equal.
        if (preset->variations.empty()) {
            applySettings(tweak, preset->params);
            preset->params.choirlevel += row.trim;
            preset->variationBase = preset->params;
        } else {
            // Goes into the base so that every variation gets it, but a variation that sets the
            // same parameter still wins. AAH PAD shows the effect: its tweak sets the style to
            // CINEMATIC, its default here, TUNE ON TOP, does not touch style, and CHORD PAD picks
            // the new style up when chosen.
            applySettings(tweak, preset->variationBase);
            // Added in dB directly to the engine field, without the parameter's setter, so a base
            // of -2 dB with a trim of -1.6 becomes -3.6. None of the variations above sets
            // choirlevel, so the trim holds whichever one is chosen.
            preset->variationBase.choirlevel += row.trim;
            // Only the upper end needs limiting, as negative numbers are excluded by the test and
            // the list is known not to be empty. For OPERA CHORUS, 3 is the last of four entries
            // and passes unchanged.
            if (row.variation >= 0)
                preset->defaultVariation = std::min(row.variation, static_cast<int>(preset->variations.size()) - 1);
            // Rebuilt even when the default stays, so the tweak and trim always reach params.
            preset->params = preset->variationBase;
            preset->variations[static_cast<std::size_t>(preset->defaultVariation)].apply(preset->params);
        }
        // The distance from the start of the vector is the preset number, so the presets must not
        // be reordered after this.
        lineup.push_back(static_cast<int>(preset - presets.data()));
    }
    return lineup;
}

// Returns a separate record, so the shared table is never modified. Both numbers are forced into
// range instead of being rejected: for ABBEY 24 with its six variations, 9 gives the last one,
// number 5, and -1 gives number 0. Unlike in a lineup row, -1 does not mean the preset's default
// here.
EngineParams presetVariation(int presetIndex, int variation) {
    const ChoirPreset& p = preset(presetIndex);
    // With no variations there is nothing to lay over the base, and the clamp below would get an
    // upper bound of -1.
    if (p.variations.empty()) return p.params;
    const int v = std::clamp(variation, 0, static_cast<int>(p.variations.size()) - 1);
    // Starts from the base and not from params, which already contains the default variation and
    // would pass on its settings wherever the requested one is silent.
    EngineParams result = p.variationBase;
    p.variations[static_cast<std::size_t>(v)].apply(result);
    return result;
}

// Hands out a reference into the table, which is built once and then stays unchanged, so callers
// can hold on to it without copying. The entries are preset numbers, to be passed to preset() or
// presetVariation().
const std::vector<int>& choirLineup() { return presetTable().lineup; }

} // namespace quillmora

/*
 * Holds the built-in choir presets as rows of text and settings and turns them, once, into the
 * shared read-only table that the rest of the program reads. The first call to any of the three
 * access functions starts the build: each row's stores are resolved and applied to a default
 * parameter record, then variations are attached to the whole list, and the lineup is made from
 * the result. Later calls only read, so references handed out stay good until the program shuts
 * down. The build steps must not call the access functions, because the table is still being
 * initialised then.
 */
#include "params/ChoirPresets.h"

#include <algorithm>

namespace quillmora {
namespace {

// A preset as it is first built: its stores in host units on top of a default record. Harmony fields stored
// here may be overwritten by the preset's default variation.
struct PresetDef {
    // Points at a string literal, which lives as long as the program, so nothing here owns or
    // frees it. A pointer into a temporary string would not outlive the row. Names are separate
    // from setting values even where the words agree: WOMEN'S CHOIR is a preset, and also the
    // choir value that HEAVEN stores.
    const char* name;
    // Rows are filled by position, and name, group and description have the same type, so two
    // swapped texts still compile. A group may also share its text with a preset, as QUILLMORA
    // does, so the two have to be compared separately.
    const char* group;
    // Display text with no link to the stores, so figures in it have to be kept in step by hand:
    // STADIUM promises 52 performers and stores people 52. It can also name things the stores
    // leave out, as GREGORIAN SCHOLA does with its unison singing.
    const char* description;
    std::vector<SettingText> stores;
};

// Builds the complete table in one go from the rows below. A row lists only what differs from the
// default record, so a change to a default reaches each preset that does not store that key: ABBEY
// 24 stores no people and takes its number from elsewhere. Where a row gives a count for each
// section that sings, the counts add up to people: SOUTH AFRICAN CHOIR has 2 + 2 + 3 + 7 = 14, and
// BYZANTINE CHANT, with t_enable false, has 3 + 2 + 4 = 9. Change such numbers together.
PresetTable buildPresetTable() {
    // Built inside the function so that a first use during another file's static initialisation still finds it.
    const std::vector<PresetDef> defs = {
        {"ABBEY 24", "QUILLMORA", "Mixed choir: women and men, balanced SATB, 24 performers, medium hall, controlled tuning",
         {{"tightness", 0.7}, {"human", 0.55}, {"vibrato", 0.45}, {"roomsize", 0.55}, {"reverbtime", 2.2}, {"closelevel", -10}, {"choirlevel", 1}}},
        {"SUNDAY", "QUILLMORA", "Gospel mass choir: women soprano and alto, men high tenor, chest voice, slides, looser timing, church acoustic",
         {{"style", "GOSPEL"}, {"people", 40}, {"conductor", 0.6}, {"tightness", 0.45}, {"human", 0.75}, {"power", 0.7}, {"diction", 0.6}, {"vibrato", 0.6}, {"breath", 0.5}, {"choir", "GOSPEL"}, {"formation", "GOSPEL"}, {"roomsize", 0.6}, {"roomabsorb", 0.45}, {"reverbtime", 1.8}, {"mictype", "ORTF"}, {"closelevel", -6}, {"roomlevel", -8}, {"choirlevel", -1.5}}},
        {"HEAVEN", "QUILLMORA", "Ethereal women's choir (SSAA): airy, soft, straight tone, a large hall",
         {{"style", "ANGELIC"}, {"people", 28}, {"conductor", 0.45}, {"tightness", 0.7}, {"human", 0.5}, {"power", 0.25}, {"diction", 0.3}, {"vibrato", 0.15}, {"breath", 0.6}, {"choir", "WOMEN'S CHOIR"}, {"formation", "ANGEL"}, {"roomsize", 0.85}, {"roomabsorb", 0.3}, {"reverbtime", 2.8}, {"mainy", -1}, {"mainz", 3.5}, {"mainspacing", 1}, {"closelevel", -18}, {"roomlevel", -9}, {"choirlevel", 12}}},
        {"UNDERWORLD", "QUILLMORA", "Men's voices, bass / baritone heavy, dark, low octave reinforcement",
         {{"style", "DARK"}, {"conductor", 0.6}, {"tightness", 0.6}, {"power", 0.6}, {"diction", 0.35}, {"vibrato", 0.3}, {"choir", "MEN'S CHORUS"}, {"formation", "UNDERWORLD"}, {"roomsize", 0.75}, {"roomabsorb", 0.5}, {"reverbtime", 2.6}, {"mictype", "Decca Tree"}, {"closelevel", -8}, {"roomlevel", -4}, {"choirlevel", -2}}},
        {"70s SOUL", "QUILLMORA", "Soul backing group, mostly women, close harmony, tight room",
         {{"style", "SOUL"}, {"people", 6}, {"conductor", 0.45}, {"tightness", 0.75}, {"human", 0.7}, {"diction", 0.55}, {"vibrato", 0.45}, {"choir", "SOUL STACK"}, {"formation", "CHAMBER"}, {"roomsize", 0.2}, {"roomabsorb", 0.6}, {"reverbtime", 0.7}, {"roomlate", 0.4}, {"mictype", "XY"}, {"mainlevel", -3}, {"closelevel", -3}, {"roomlevel", -14}, {"choirlevel", -2.5}}},
        {"STADIUM", "QUILLMORA", "A stadium crowd of women and men chanting the line: 52 performers, wide, powerful, loose",
         {{"style", "GANG"}, {"people", 52}, {"conductor", 0.75}, {"tightness", 0.25}, {"human", 0.8}, {"power", 0.85}, {"diction", 0.6}, {"vibrato", 0.1}, {"choir", "GANG VOCALS"}, {"formation", "STADIUM"}, {"spread", 0.9}, {"depth", 0.4}, {"roomsize", 0.7}, {"roomabsorb", 0.55}, {"mainspacing", 2}, {"closelevel", -14}, {"roomlevel", -8}, {"choirlevel", 3.5}}},
        {"WHISPER CHOIR", "QUILLMORA", "Breathy, soft articulation, large group",
         {{"style", "CINEMATIC"}, {"people", 40}, {"conductor", 0.4}, {"tightness", 0.5}, {"power", 0}, {"diction", 0.25}, {"vibrato", 0}, {"breath", 0.8}, {"formation", "WALL"}, {"roomsize", 0.6}, {"roomabsorb", 0.45}, {"reverbtime", 2.4}, {"closelevel", -8}, {"choirlevel", 8}}},
        {"CHAMBER 8", "QUILLMORA", "Two per SATB section, intimate",
         {{"style", "CHAMBER"}, {"people", 8}, {"conductor", 0.45}, {"tightness", 0.75}, {"human", 0.65}, {"power", 0.45}, {"diction", 0.55}, {"vibrato", 0.4}, {"choir", "CHAMBER CHOIR"}, {"formation", "CHAMBER"}, {"roomsize", 0.3}, {"roomabsorb", 0.45}, {"reverbtime", 1.4}, {"mictype", "ORTF"}, {"closelevel", -8}, {"roomlevel", -10}, {"choirlevel", 1}}},
        {"POP STACK", "QUILLMORA", "Pop backing singers, women and men, tight, precise, close-miked",
         {{"style", "POP"}, {"people", 6}, {"tightness", 0.9}, {"human", 0.5}, {"power", 0.55}, {"diction", 0.8}, {"vibrato", 0.2}, {"choir", "POP BACKING"}, {"formation", "CHAMBER"}, {"roomsize", 0.2}, {"roomabsorb", 0.65}, {"reverbtime", 0.6}, {"roomlate", 0.35}, {"mictype", "XY"}, {"mainlevel", -6}, {"closelevel", 0}, {"roomlevel", -18}, {"choirlevel", -6}}},
        {"EPIC 64", "QUILLMORA", "Full mass choir of women and men, cinematic",
         {{"style", "EPIC"}, {"people", 64}, {"conductor", 0.85}, {"tightness", 0.5}, {"human", 0.65}, {"power", 0.75}, {"diction", 0.45}, {"vibrato", 0.55}, {"choir", "EPIC CHOIR"}, {"formation", "WALL"}, {"spread", 0.75}, {"roomsize", 0.85}, {"roomabsorb", 0.35}, {"reverbtime", 3}, {"mictype", "Decca Tree"}, {"mainspacing", 1}, {"closelevel", -12}, {"roomlevel", -7}, {"choirlevel", -1.5}}},
        {"QUILLMORA", "QUILLMORA", "Choir of men and boys: boy trebles on the top line, men below, straight tone, stone quillmora",
         {{"tightness", 0.85}, {"human", 0.45}, {"power", 0.4}, {"diction", 0.6}, {"vibrato", 0.1}, {"choir", "QUILLMORA"}, {"roomsize", 0.95}, {"roomabsorb", 0.25}, {"reverbtime", 3.5}, {"roomlate", 0.7}, {"mainspacing", 1}, {"closelevel", -14}, {"roomlevel", -7}, {"choirlevel", 6}}},
        {"CHILDREN'S CHOIR", "QUILLMORA", "Girls and boys in three equal-voice parts: light, bright, straight tone, school hall",
         {{"style", "ANGELIC"}, {"people", 48}, {"tightness", 0.55}, {"human", 0.7}, {"power", 0.35}, {"diction", 0.55}, {"vibrato", 0.1}, {"choir", "CHILDREN'S CHOIR"}, {"roomsize", 0.6}, {"mictype", "ORTF"}, {"closelevel", -10}, {"choirlevel", 6}}},
        {"MEN'S CHORUS", "QUILLMORA", "Four men's parts (TTBB): first and second tenors, baritones, basses",
         {{"people", 28}, {"conductor", 0.55}, {"tightness", 0.7}, {"power", 0.6}, {"diction", 0.55}, {"vibrato", 0.4}, {"choir", "MEN'S CHORUS"}, {"roomsize", 0.55}, {"reverbtime", 2.2}, {"mictype", "ORTF"}, {"closelevel", -8}}},
        {"GANG VOCALS", "QUILLMORA", "Gang vocals: two dozen women and men shouting the hook together in unison and octaves, loose and punchy, live room",
         {{"style", "GANG"}, {"conductor", 0.6}, {"tightness", 0.3}, {"human", 0.85}, {"power", 0.95}, {"diction", 0.75}, {"vibrato", 0}, {"breath", 0.25}, {"choir", "GANG VOCALS"}, {"followstack", "UNISON DOUBLES"}, {"formation", "WALL"}, {"spread", 1}, {"depth", 0.25}, {"roomsize", 0.35}, {"roomabsorb", 0.6}, {"reverbtime", 1.1}, {"roomlate", 0.5}, {"mainspacing", 1.5}, {"closelevel", -4}, {"roomlevel", -8}, {"choirlevel", -5}}},
        {"WOMEN'S CHOIR", "QUILLMORA", "Women's choir (SSAA): first and second sopranos, first and second altos, warm, natural vibrato, concert hall",
         {{"tightness", 0.7}, {"diction", 0.55}, {"vibrato", 0.45}, {"breath", 0.45}, {"choir", "WOMEN'S CHOIR"}, {"roomsize", 0.55}, {"reverbtime", 2.2}, {"mictype", "ORTF"}, {"closelevel", -9}, {"choirlevel", 4}}},
        {"OPERA CHORUS", "CLASSICAL & SACRED", "A full opera-house chorus of women and men: big ringing vibrato, powerful, from the stalls of an opera house",
         {{"style", "EPIC"}, {"people", 64}, {"conductor", 0.75}, {"human", 0.55}, {"power", 0.85}, {"diction", 0.6}, {"vibrato", 1}, {"breath", 0.35}, {"roomsize", 0.75}, {"roomabsorb", 0.45}, {"reverbtime", 1.6}, {"mainspacing", 1}, {"closelevel", -12}, {"choirlevel", -1}}},
        {"BAROQUE CHORUS", "CLASSICAL & SACRED", "A light, agile period chorus of 20: crisp words, light vibrato, tight, a church",
         {{"people", 20}, {"tightness", 0.85}, {"human", 0.4}, {"diction", 0.85}, {"vibrato", 0.25}, {"breath", 0.35}, {"reverbtime", 2.2}, {"mictype", "ORTF"}, {"closelevel", -8}, {"roomlevel", -7}, {"choirlevel", 2.5}}},
        {"RENAISSANCE CONSORT", "CLASSICAL & SACRED", "Twelve singers in pure, straight-tone polyphony, blend first, a stone chapel",
         {{"style", "CHAMBER"}, {"people", 12}, {"conductor", 0.45}, {"tightness", 0.9}, {"human", 0.35}, {"power", 0.35}, {"vibrato", 0.05}, {"breath", 0.3}, {"choir", "CHAMBER CHOIR"}, {"formation", "CHAMBER"}, {"roomsize", 0.45}, {"roomabsorb", 0.35}, {"reverbtime", 2.8}, {"roomlate", 0.65}, {"mictype", "ORTF"}, {"closelevel", -9}, {"choirlevel", 2.5}}},
        {"GREGORIAN SCHOLA", "CLASSICAL & SACRED", "Men singing plainchant in unison: straight tone, free and legato, an abbey",
         {{"people", 12}, {"conductor", 0.45}, {"tightness", 0.75}, {"human", 0.45}, {"power", 0.35}, {"diction", 0.4}, {"vibrato", 0}, {"breath", 0.45}, {"choir", "MEN'S CHORUS"}, {"roomsize", 0.85}, {"roomabsorb", 0.25}, {"reverbtime", 3.5}, {"roomlate", 0.7}, {"mainspacing", 1}, {"closelevel", -14}, {"choirlevel", 4.5}}},
        {"NUNS' SCHOLA", "CLASSICAL & SACRED", "Women singing plainchant in unison: pure, light, straight tone, an abbey",
         {{"people", 12}, {"conductor", 0.45}, {"tightness", 0.8}, {"human", 0.4}, {"power", 0.3}, {"diction", 0.4}, {"vibrato", 0.05}, {"breath", 0.45}, {"choir", "WOMEN'S CHOIR"}, {"roomsize", 0.8}, {"roomabsorb", 0.3}, {"reverbtime", 3.2}, {"roomlate", 0.65}, {"mainspacing", 1}, {"closelevel", -14}, {"choirlevel", 5}}},
        {"MEDITATIVE CHANT", "CLASSICAL & SACRED", "A soft, warm prayer-song choir that sings a short phrase again and again, a big church",
         {{"people", 32}, {"conductor", 0.35}, {"power", 0.2}, {"diction", 0.35}, {"vibrato", 0.3}, {"breath", 0.5}, {"roomsize", 0.7}, {"roomabsorb", 0.35}, {"reverbtime", 3}, {"closelevel", -12}, {"choirlevel", 7.5}}},
        {"CONGREGATION", "CLASSICAL & SACRED", "Ordinary churchgoers singing a hymn: untrained, a little ragged and late, most of them on the tune",
         {{"people", 64}, {"tightness", 0.15}, {"human", 0.9}, {"power", 0.55}, {"diction", 0.35}, {"vibrato", 0.25}, {"spread", 0.9}, {"depth", 0.7}, {"roomsize", 0.6}, {"reverbtime", 2.2}, {"closelevel", -10}, {"choirlevel", 7}}},
        {"CAROLERS", "CLASSICAL & SACRED", "A small group of carol singers outdoors: light, friendly, four parts",
         {{"people", 8}, {"conductor", 0.45}, {"power", 0.45}, {"diction", 0.65}, {"vibrato", 0.25}, {"formation", "CHAMBER"}, {"roomsize", 0.2}, {"roomabsorb", 0.7}, {"reverbtime", 0.6}, {"roomlate", 0.3}, {"mictype", "ORTF"}, {"closelevel", -8}, {"roomlevel", -14}}},
        {"WELSH MALE CHOIR", "CLASSICAL & SACRED", "A big male voice choir: ringing first tenors, hymn harmony, huge swells, a chapel hall",
         {{"people", 64}, {"conductor", 0.7}, {"tightness", 0.7}, {"human", 0.55}, {"power", 0.75}, {"diction", 0.6}, {"vibrato", 0.55}, {"breath", 0.35}, {"choir", "MEN'S CHORUS"}, {"roomsize", 0.65}, {"reverbtime", 2.2}, {"mainspacing", 1}, {"closelevel", -12}}},
        {"SOUTH AFRICAN CHOIR", "WORLD & FOLK", "A South African men's choir: the lead calls, a deep, blended choir answers, the basses the biggest section",
         {{"people", 14}, {"conductor", 0.55}, {"tightness", 0.7}, {"human", 0.65}, {"power", 0.6}, {"diction", 0.6}, {"vibrato", 0.25}, {"breath", 0.35}, {"choir", "MEN'S CHORUS"}, {"s_people", 2}, {"a_people", 2}, {"t_people", 3}, {"b_people", 7}, {"formation", "CHAMBER"}, {"roomsize", 0.45}, {"roomabsorb", 0.5}, {"reverbtime", 1.3}, {"roomlate", 0.5}, {"mictype", "ORTF"}, {"closelevel", -8}, {"roomlevel", -8}, {"choirlevel", -3}}},
        {"DALMATIAN KLAPA", "WORLD & FOLK", "A Croatian men's group: warm, blended close harmony under a high first tenor, a stone church",
         {{"people", 6}, {"conductor", 0.45}, {"tightness", 0.8}, {"power", 0.45}, {"diction", 0.55}, {"vibrato", 0.3}, {"breath", 0.35}, {"choir", "MEN'S CHORUS"}, {"formation", "CHAMBER"}, {"roomsize", 0.4}, {"roomlate", 0.55}, {"mictype", "ORTF"}, {"closelevel", -6}, {"roomlevel", -8}, {"choirlevel", -1.8}}},
        {"CORSICAN TRIO", "WORLD & FOLK", "Three men in a tight huddle: the tune in the middle, a voice below and a voice above, a church",
         {{"style", "CHORD TRIO"}, {"people", 3}, {"conductor", 0.45}, {"tightness", 0.75}, {"human", 0.65}, {"power", 0.55}, {"vibrato", 0.15}, {"choir", "MEN'S CHORUS"}, {"formation", "CHAMBER"}, {"roomabsorb", 0.35}, {"reverbtime", 2.5}, {"mictype", "ORTF"}, {"closelevel", -5}, {"roomlevel", -8}, {"choirlevel", -2.4}}},
        {"SEA SHANTY CREW", "WORLD & FOLK", "A shantyman sings the line, the whole crew bellows it back: loose, loud, a pub",
         {{"style", "GANG"}, {"people", 14}, {"conductor", 0.6}, {"tightness", 0.3}, {"human", 0.85}, {"power", 0.85}, {"diction", 0.7}, {"vibrato", 0}, {"breath", 0.3}, {"choir", "GANG VOCALS"}, {"formation", "WALL"}, {"roomsize", 0.3}, {"roomabsorb", 0.6}, {"reverbtime", 0.8}, {"roomlate", 0.4}, {"closelevel", -4}, {"roomlevel", -10}, {"choirlevel", -6.3}}},
        {"FILMI CHORUS", "WORLD & FOLK", "A bright film-song chorus of women and men that sings the refrain with the lead, tight, studio",
         {{"style", "POP"}, {"people", 16}, {"tightness", 0.85}, {"human", 0.5}, {"power", 0.6}, {"diction", 0.7}, {"vibrato", 0.2}, {"breath", 0.3}, {"formation", "WALL"}, {"roomsize", 0.35}, {"roomabsorb", 0.5}, {"reverbtime", 1.4}, {"roomlate", 0.5}, {"mictype", "ORTF"}, {"closelevel", -6}, {"roomlevel", -10}}},
        {"MAQAM CHORUS", "WORLD & FOLK", "An Arabic-style chorus that sings the refrain in unison with the singer, keeping every turn of the tune",
         {{"people", 12}, {"tightness", 0.7}, {"human", 0.65}, {"power", 0.55}, {"diction", 0.6}, {"vibrato", 0.1}, {"breath", 0.35}, {"choir", "MEN'S CHORUS"}, {"formation", "CHAMBER"}, {"roomsize", 0.4}, {"roomabsorb", 0.5}, {"reverbtime", 1.2}, {"roomlate", 0.5}, {"mictype", "ORTF"}, {"closelevel", -6}, {"roomlevel", -9}, {"choirlevel", -1.4}}},
        {"SALSA CORO", "WORLD & FOLK", "Two or three singers answering the lead with a short refrain in close harmony, right on the beat",
         {{"style", "POP"}, {"people", 3}, {"tightness", 0.95}, {"human", 0.45}, {"power", 0.65}, {"diction", 0.8}, {"vibrato", 0.15}, {"breath", 0.3}, {"choir", "POP BACKING"}, {"formation", "CHAMBER"}, {"roomsize", 0.25}, {"roomabsorb", 0.6}, {"reverbtime", 0.9}, {"roomlate", 0.4}, {"mictype", "XY"}, {"mainlevel", -3}, {"closelevel", -3}, {"roomlevel", -14}, {"choirlevel", -7}}},
        {"BLUEGRASS TRIO", "WORLD & FOLK", "High lonesome three-part harmony: the tune, a tenor above it, a baritone below, round one microphone",
         {{"style", "CHORD TRIO"}, {"people", 3}, {"tightness", 0.8}, {"power", 0.6}, {"diction", 0.7}, {"vibrato", 0.1}, {"breath", 0.3}, {"choir", "MEN'S CHORUS"}, {"formation", "CHAMBER"}, {"roomsize", 0.2}, {"roomabsorb", 0.7}, {"reverbtime", 0.6}, {"roomlate", 0.3}, {"mictype", "XY"}, {"mainlevel", -3}, {"closelevel", -3}, {"roomlevel", -16}, {"choirlevel", -4.7}}},
        {"BROADWAY ENSEMBLE", "POP & STAGE", "A musical-theatre company: belted, bright, every word clear, big endings, a theatre",
         {{"people", 20}, {"conductor", 0.6}, {"tightness", 0.85}, {"human", 0.5}, {"power", 0.85}, {"diction", 0.85}, {"vibrato", 0.45}, {"breath", 0.3}, {"formation", "WALL"}, {"roomsize", 0.4}, {"roomabsorb", 0.5}, {"reverbtime", 1.2}, {"roomlate", 0.5}, {"mictype", "ORTF"}, {"closelevel", -6}, {"roomlevel", -10}, {"choirlevel", -2.7}}},
        {"VOCAL JAZZ GROUP", "POP & STAGE", "Six singers in close jazz harmony with 6ths, 7ths and 9ths, exact blend, a dry studio",
         {{"style", "JAZZ CLOSE"}, {"people", 6}, {"conductor", 0.45}, {"tightness", 0.9}, {"human", 0.5}, {"power", 0.45}, {"diction", 0.75}, {"vibrato", 0.2}, {"breath", 0.3}, {"choir", "CHAMBER CHOIR"}, {"formation", "CHAMBER"}, {"roomsize", 0.25}, {"roomabsorb", 0.6}, {"reverbtime", 0.9}, {"roomlate", 0.4}, {"mictype", "ORTF"}, {"closelevel", -4}, {"roomlevel", -12}, {"choirlevel", -1.4}}},
        {"TAVERN SINGALONG", "CROWD", "A pub full of people joining the refrain: warm, tipsy, everyone a little early or late",
         {{"style", "GANG"}, {"people", 20}, {"tightness", 0.15}, {"human", 0.9}, {"power", 0.75}, {"diction", 0.55}, {"vibrato", 0.1}, {"breath", 0.3}, {"choir", "GANG VOCALS"}, {"formation", "CIRCLE"}, {"roomsize", 0.25}, {"roomabsorb", 0.65}, {"reverbtime", 0.7}, {"roomlate", 0.4}, {"closelevel", -6}, {"roomlevel", -8}, {"choirlevel", -3.6}}},
        {"PROTEST MARCH", "CROWD", "A marching crowd shouting back what the leader calls, outdoors",
         {{"style", "GANG"}, {"people", 64}, {"conductor", 0.75}, {"tightness", 0.2}, {"human", 0.9}, {"power", 0.9}, {"diction", 0.7}, {"vibrato", 0}, {"breath", 0.25}, {"choir", "GANG VOCALS"}, {"formation", "STADIUM"}, {"spread", 1}, {"depth", 0.8}, {"roomsize", 0.3}, {"roomabsorb", 0.7}, {"reverbtime", 0.5}, {"roomlate", 0.3}, {"mainspacing", 2}, {"closelevel", -10}, {"roomlevel", -8}, {"choirlevel", 6}}},
        {"ARENA SINGALONG", "CROWD", "A concert crowd singing the chorus back to the stage, an arena",
         {{"style", "GANG"}, {"people", 64}, {"conductor", 0.7}, {"tightness", 0.2}, {"human", 0.9}, {"power", 0.7}, {"vibrato", 0.1}, {"breath", 0.3}, {"formation", "STADIUM"}, {"spread", 1}, {"depth", 0.8}, {"roomsize", 0.85}, {"mainspacing", 2}, {"closelevel", -12}, {"roomlevel", -10}, {"choirlevel", 9}}},
        {"BYZANTINE CHANT", "CHANT & DRONE", "Men chanting the tune in unison over the ison, a drone on the home note held under it, a stone church",
         {{"people", 9}, {"tightness", 0.75}, {"human", 0.5}, {"power", 0.55}, {"vibrato", 0.1}, {"choir", "MEN'S CHORUS"}, {"tone", "NASAL"}, {"s_people", 3}, {"a_people", 2}, {"t_enable", false}, {"b_people", 4}, {"formation", "CHAMBER"}, {"roomsize", 0.8}, {"roomabsorb", 0.3}, {"reverbtime", 3.2}, {"roomlate", 0.65}, {"mainspacing", 1}, {"closelevel", -12}, {"choirlevel", 1}}},
        {"GEORGIAN TRIO", "CHANT & DRONE", "Men's three-voice song in the Georgian style: a voice above the tune, the tune, the bass holding a drone, open chest voices",
         {{"style", "CHORD TRIO"}, {"people", 9}, {"conductor", 0.55}, {"tightness", 0.75}, {"human", 0.5}, {"power", 0.7}, {"diction", 0.6}, {"vibrato", 0.05}, {"breath", 0.35}, {"choir", "MEN'S CHORUS"}, {"tone", "OPEN CHEST"}, {"s_people", 3}, {"a_people", 3}, {"t_enable", false}, {"b_people", 3}, {"formation", "CHAMBER"}, {"roomsize", 0.55}, {"roomlate", 0.55}, {"mictype", "ORTF"}, {"closelevel", -9}, {"roomlevel", -7}, {"choirlevel", -0.8}}},
        {"BALKAN WOMEN", "CHANT & DRONE", "Women in bright, open chest voice, no vibrato, the tune over a drone held by the low altos",
         {{"people", 12}, {"conductor", 0.55}, {"tightness", 0.85}, {"human", 0.45}, {"power", 0.8}, {"diction", 0.6}, {"vibrato", 0}, {"breath", 0.35}, {"choir", "WOMEN'S CHOIR"}, {"tone", "OPEN CHEST"}, {"formation", "CHAMBER"}, {"roomsize", 0.4}, {"roomabsorb", 0.45}, {"reverbtime", 1.4}, {"roomlate", 0.5}, {"mictype", "ORTF"}, {"closelevel", -8}, {"roomlevel", -8}, {"choirlevel", -2.1}}},
        {"NORDIC RITUAL", "CHANT & DRONE", "Nordic folk-inspired: men in a low unison over a held drone, a few an octave below, a stone hall",
         {{"people", 16}, {"conductor", 0.6}, {"tightness", 0.6}, {"power", 0.75}, {"diction", 0.4}, {"vibrato", 0}, {"breath", 0.55}, {"choir", "MEN'S CHORUS"}, {"suboctave", "A FEW"}, {"tone", "OPEN CHEST"}, {"formation", "CIRCLE"}, {"roomsize", 0.7}, {"roomabsorb", 0.35}, {"reverbtime", 2.6}, {"mainspacing", 1}, {"closelevel", -10}, {"choirlevel", -0.5}}},
        {"WESTERN CHANT", "CHANT & DRONE", "A 1960s film-western men's chorus singing the tune on \"oh\" in unison and octaves, a studio echo chamber",
         {{"people", 10}, {"conductor", 0.6}, {"tightness", 0.8}, {"human", 0.4}, {"power", 0.85}, {"diction", 0.7}, {"vibrato", 0.1}, {"breath", 0.3}, {"choir", "MEN'S CHORUS"}, {"tone", "OPEN CHEST"}, {"singon", "OH"}, {"formation", "CHAMBER"}, {"roomsize", 0.35}, {"roomabsorb", 0.5}, {"reverbtime", 1.2}, {"roomlate", 0.5}, {"mictype", "ORTF"}, {"closelevel", -6}, {"roomlevel", -10}, {"choirlevel", -5.5}}},
        {"ORTHODOX BASSES", "DEEP BASSES", "A dark Russian-style church choir in slow block chords, a few basses an octave below the bass line, a big church",
         {{"people", 32}, {"tightness", 0.7}, {"human", 0.5}, {"power", 0.6}, {"diction", 0.45}, {"vibrato", 0.35}, {"suboctave", "A FEW"}, {"b_people", 10}, {"roomsize", 0.8}, {"roomabsorb", 0.3}, {"reverbtime", 3}, {"roomlate", 0.65}, {"mainspacing", 1}, {"closelevel", -12}, {"choirlevel", 2.8}}},
        {"ARMY MEN'S CHOIR", "DEEP BASSES", "A big military men's choir: operatic voices, march-tight, sub-octave basses, a concert hall",
         {{"style", "EPIC"}, {"people", 64}, {"conductor", 0.75}, {"tightness", 0.85}, {"human", 0.4}, {"power", 0.9}, {"diction", 0.75}, {"vibrato", 0.85}, {"breath", 0.3}, {"choir", "MEN'S CHORUS"}, {"suboctave", "A FEW"}, {"tone", "OPERATIC"}, {"roomsize", 0.7}, {"reverbtime", 1.8}, {"mainspacing", 1}, {"closelevel", -12}}},
        {"HUMMING CHORUS", "HUMS & PADS", "A choir humming with closed mouths, soft and a little distant, in four-part chords",
         {{"people", 32}, {"conductor", 0.4}, {"tightness", 0.75}, {"human", 0.5}, {"power", 0.25}, {"diction", 0.3}, {"vibrato", 0.3}, {"breath", 0.3}, {"singon", "MM (HUM)"}, {"roomsize", 0.6}, {"reverbtime", 2.4}, {"closelevel", -14}, {"choirlevel", 10.7}}},
        {"AAH PAD", "HUMS & PADS", "Backing singers on a soft \"aah\": chords under the song with the lead's phrasing, no words",
         {{"style", "POP"}, {"people", 12}, {"tightness", 0.85}, {"human", 0.4}, {"power", 0.4}, {"diction", 0.3}, {"vibrato", 0.25}, {"breath", 0.3}, {"choir", "POP BACKING"}, {"singon", "AAH"}, {"formation", "CHAMBER"}, {"roomsize", 0.4}, {"roomabsorb", 0.45}, {"reverbtime", 1.6}, {"roomlate", 0.5}, {"mictype", "ORTF"}, {"closelevel", -6}, {"roomlevel", -10}, {"choirlevel", -0.9}}},
        {"OOH PAD", "HUMS & PADS", "Soul backing singers on a warm \"ooh\": close chords under the song with the lead's phrasing, no words",
         {{"style", "SOUL"}, {"people", 12}, {"tightness", 0.85}, {"human", 0.4}, {"power", 0.3}, {"diction", 0.3}, {"vibrato", 0.3}, {"breath", 0.3}, {"choir", "SOUL STACK"}, {"singon", "OOH"}, {"formation", "CHAMBER"}, {"roomsize", 0.4}, {"roomabsorb", 0.45}, {"reverbtime", 1.6}, {"roomlate", 0.5}, {"mictype", "ORTF"}, {"closelevel", -6}, {"roomlevel", -10}, {"choirlevel", 2}}},
    };

    // One table goes through all the steps, and its unresolved member is passed to each of the
    // three that deal with settings, variations and lineup. It therefore has to be read after the
    // last of them, not after the loop.
    PresetTable table;
    // The number of rows is known, so the list is allocated once and finished presets are not
    // moved again while the loop adds more.
    table.presets.reserve(defs.size());
    // Presets are appended in row order, so a row's position decides the index its preset has when
    // the loop ends. Inserting a row in the middle shifts the index of those after it. Rows of one
    // group stand together, and a new row is best put next to its group to keep that so. The
    // reference avoids copying a row with its whole list of stores.
    for (const PresetDef& def : defs) {
        // Must be a new object on each pass, since the stores only cover some of the parameters.
        // CHILDREN'S CHOIR stores human 0.7 and choirlevel 6, and MEN'S CHORUS, the next row,
        // stores neither; with a reused object it would inherit both instead of the defaults.
        ChoirPreset preset;
        // The three texts are assigned by field name, so the order here is free, unlike the order
        // inside a row. They come from literals and stay valid after defs is destroyed at the end
        // of this function.
        preset.name = def.name;
        preset.description = def.description;
        preset.group = def.group;
        // The row's entire list is resolved before any of it is applied. Keys and choices are
        // plain text that the compiler cannot check, so a misspelt one still builds. One row mixes
        // value types: GEORGIAN TRIO has numbers, choices such as the tone OPEN CHEST, and false
        // for t_enable. The same word can also belong to several keys, as GOSPEL does for style,
        // choir and formation in SUNDAY, so a value means something only together with its key.
        applySettings(resolveSettings(def.stores, table.unresolved), preset.params);
        // The local preset is finished with here, so its contents can be moved into the list
        // rather than copied.
        table.presets.push_back(std::move(preset));
    }
    // Runs after the loop because it takes the whole list, not one preset. It also has to follow
    // applySettings: a default variation may replace harmony fields a row has stored, and in the
    // other order the row would win. To change the harmony a preset starts with, look at its
    // variation as well as its stores.
    attachVariations(table.presets, table.unresolved);
    // Comes last so that it works on presets whose variations are already attached.
    table.lineup = offerLineup(table.presets, table.unresolved);
    // The table is moved or built in place for the caller, so the presets are not copied. The rows
    // in defs are released here, and from then on only the finished presets remain.
    return table;
}

} // namespace

// Gives access to the one table in the program. The first call does the whole build, with its
// allocations, and other threads that call meanwhile wait for it, so code with a time limit should
// not be the first to call. Nothing reached from buildPresetTable() may call this function,
// numPresets() or preset(): entering the initialisation again on the same thread is undefined
// behaviour.
const PresetTable& presetTable() {
    // As a local static it is initialised at first use, exactly once even when several threads
    // arrive together, and so does not depend on the order in which source files are initialised.
    // If the build throws, the table counts as not built and the next call tries again. Being
    // const afterwards, it can be read from several threads without a lock.
    static const PresetTable table = buildPresetTable();
    return table;
}

// Valid indices run from 0 to one less than this. The number does not change once the table
// exists, so a caller may keep it. If this is the first access, it builds the table like the other
// two functions.
int numPresets() { return static_cast<int>(presetTable().presets.size()); }

// Accepts any int and uses the nearest valid index, so an outdated or wrong index gives a real
// preset instead of an error. A caller that must tell a bad index from a good one has to compare
// with numPresets() first. The reference points into the shared table, so it needs no copy and
// stays valid until static objects are destroyed at exit.
const ChoirPreset& preset(int i) {
    // Has to be a reference: with a plain auto the list would be copied, and the function would
    // return a reference into a copy that is gone on return.
    const auto& presets = presetTable().presets;
    // With a list of three, -4 becomes 0, 1 stays 1 and 7 becomes 2. The size is cast to int
    // before 1 is subtracted, so the comparison is between signed values and a negative index is
    // not taken for a huge one. The clamp needs at least one preset, since its upper bound would
    // otherwise be -1, below the lower one.
    return presets[static_cast<std::size_t>(std::clamp(i, 0, static_cast<int>(presets.size()) - 1))];
}

} // namespace quillmora

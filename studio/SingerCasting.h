#pragma once

// Gives every sung part one trained singer from the timbre profiles and a vocal-tract factor. Adult parts take
// the best-fitting adult singer by a small score that spreads the parts over the singers (100 per part already
// cast to a singer), follows the part's median note, and prefers or avoids the maker's own voices as the choir
// type calls for contemporary voices; child parts take the child singers in a seeded, shuffled rotation. Names
// on an exclusion list are never cast to an adult part. Runs on the render's thread.

#include "studio/SlotAnalysis.h"
#include "studio/TimbreProfiles.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quillmora::studio {

// The built-in exclusion text: empty unless the AI singer is loaded, then the AI-singer identities not to be
// cast, with more of them for choir types of contemporary weight 0.75 or more.
std::string defaultExcludedSingers(bool aiSingerLoaded, float contemporary);
// The names in a comma list, every space dropped, empty pieces skipped; "" and "-" give none.
std::vector<std::string> parseExcludedSingers(const std::string& text);
// QUILLMORA_STUDIO_EXCLUDE_SINGERS when it is set and not empty, else the built-in text, parsed.
std::vector<std::string> excludedSingers(bool aiSingerLoaded, float contemporary);

// The shuffle state made from the engine seed.
std::uint64_t childShuffleState(std::uint64_t seed) noexcept;
// The child singers (indexes into `singers`) in casting order: girls and boys ("child_b...") each shuffled
// with one running state, then interleaved girl, boy, girl, boy, ...
std::vector<int> childRotation(const std::vector<SingerInfo>& singers, std::uint64_t seed);
// A child singer's tract factor from the age in its name ("child_b12": 12; 10 when the name has none),
// 1.1400001 .. 1.25.
float childTract(const std::string& name);

// Casts the parts in slot order; returns the number of adult parts cast to each singer. `contemporary` is the
// choir type's contemporary weight, `seed` the engine seed. With no singers the parts stay uncast.
std::vector<int> castSingers(std::vector<Part>& parts, const std::vector<SingerInfo>& singers, float contemporary,
                             std::uint64_t seed, const std::vector<std::string>& excluded);

} // namespace quillmora::studio

/*
 * Assigns a singer index and, for child parts, a tract factor to each part in the order given.
 * Child parts walk a seeded rotation of the child singers. The other parts, and child parts when
 * the rotation is empty, go to the lowest-scoring singer that is not excluded. The use counts feed
 * back into the score, so each choice depends on the parts before it and reordering the parts can
 * change the cast.
 */
#include "studio/SingerCasting.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace quillmora::studio {

namespace {

// AI-singer identities that casting leaves out by default. The AI singers installed so far bring none that
// must be avoided, so both lists are empty; they are the one place to name such identities.
constexpr const char* kExcludedAiSingers = "";
constexpr const char* kExcludedContemporary = "";

constexpr float kLowestChildTract = 1.1400001f; // just above 1.14
constexpr float kHighestChildTract = 1.25f;
constexpr float kAdultSingingChild = 1.2f;
constexpr int kDefaultChildAge = 10;

std::uint64_t mixSeed(std::uint64_t x) noexcept {
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// Fisher-Yates from the back, drawing from a xorshift generator. The state must not be 0, since
// the xorshift steps would keep it there and each draw would then pick index 0. The caller's state
// advances with each draw.
void shuffle(std::vector<int>& v, std::uint64_t& x) noexcept {
    for (std::size_t i = v.size(); i >= 2; --i) {
        x ^= x >> 12;
        x ^= x << 25;
        x ^= x >> 27;
        const std::size_t j = static_cast<std::size_t>((x * 0x2545F4914F6CDD1DULL) % i);
        std::swap(v[i - 1], v[j]);
    }
}

bool isMaker(const SingerInfo& s) { return s.source.find("Tarnwell") != std::string::npos; }

bool isExcluded(const std::string& name, const std::vector<std::string>& excluded) {
    return std::find(excluded.begin(), excluded.end(), name) != excluded.end();
}

} // namespace

std::string defaultExcludedSingers(bool aiSingerLoaded, float contemporary) {
    if (!aiSingerLoaded)
        return {};
    std::string text = kExcludedAiSingers;
    const std::string more = kExcludedContemporary;
    if (contemporary >= 0.75f && !more.empty())
        text += text.empty() ? more : "," + more;
    return text;
}

std::vector<std::string> parseExcludedSingers(const std::string& text) {
    std::vector<std::string> names;
    if (text.empty() || text == "-")
        return names;
    std::string piece;
    // The added comma lets the last name be stored by the same branch as the others: "A B,,C"
    // gives "AB" and "C".
    for (const char c : text + ",") {
        if (c == ',') {
            if (!piece.empty())
                names.push_back(piece);
            piece.clear();
        } else if (c != ' ') {
            piece += c;
        }
    }
    return names;
}

// The variable replaces the built-in list rather than adding to it, so setting it to "-" excludes
// nobody.
std::vector<std::string> excludedSingers(bool aiSingerLoaded, float contemporary) {
    const char* env = std::getenv("QUILLMORA_STUDIO_EXCLUDE_SINGERS");
    if (env != nullptr && env[0] != '\0')
        return parseExcludedSingers(env);
    return parseExcludedSingers(defaultExcludedSingers(aiSingerLoaded, contemporary));
}

std::uint64_t childShuffleState(std::uint64_t s) noexcept {
    std::uint64_t x = s ^ ((s << 6) + (s >> 2) + 0x0c896e781a8c2eacULL);
    for (int k = 0; k < 2; ++k) {
        x += 0x9e3779b97f4a7c15ULL;
        x = mixSeed(x);
    }
    // Setting the lowest bit guarantees the non-zero state that the shuffle needs.
    return x | 1;
}

std::vector<int> childRotation(const std::vector<SingerInfo>& singers, std::uint64_t seed) {
    std::vector<int> girls, boys;
    for (std::size_t i = 0; i < singers.size(); ++i) {
        if (singers[i].kind != 2)
            continue;
        (singers[i].name.rfind("child_b", 0) == 0 ? boys : girls).push_back(static_cast<int>(i));
    }
    // Both shuffles draw from one state, girls first, so the number of girls also affects the
    // order of the boys. Swapping the two calls would change the cast for a given seed.
    std::uint64_t x = childShuffleState(seed);
    shuffle(girls, x);
    shuffle(boys, x);
    std::vector<int> rotation;
    // When one list runs out the other continues alone: three girls and one boy give girl, boy,
    // girl, girl.
    for (std::size_t k = 0; k < std::max(girls.size(), boys.size()); ++k) {
        if (k < girls.size())
            rotation.push_back(girls[k]);
        if (k < boys.size())
            rotation.push_back(boys[k]);
    }
    return rotation;
}

float childTract(const std::string& name) {
    // The age stands from the eighth character on ("child_b12"); a name too short to hold one after its
    // "child_x" prefix and one more character ("child_g7") counts as ten.
    int age = kDefaultChildAge;
    if (name.size() >= 9 && name.rfind("child_", 0) == 0)
        age = std::atoi(name.c_str() + 7);
    // Younger means a larger factor: age 12 gives 1.182 and age 10 gives 1.206. Age 6 would give
    // 1.254 and is held at 1.25; age 16 would give 1.134 and is raised to the lower limit.
    const float tract = (10.5f - static_cast<float>(age)) * 0.012f + 1.2f;
    return std::clamp(tract, kLowestChildTract, kHighestChildTract);
}

std::vector<int> castSingers(std::vector<Part>& parts, const std::vector<SingerInfo>& singers, float contemporary,
                             std::uint64_t seed, const std::vector<std::string>& excluded) {
    std::vector<int> uses(singers.size(), 0);
    if (singers.empty())
        return uses;
    const std::vector<int> rotation = childRotation(singers, seed);
    std::size_t children = 0;

    for (Part& part : parts) {
        if (part.kind == 2 && !rotation.empty()) {
            // The rotation wraps round when there are more child parts than child singers. These
            // parts bypass the score and are not counted in uses.
            part.singer = rotation[children % rotation.size()];
            ++children;
            part.tract = childTract(singers[static_cast<std::size_t>(part.singer)].name);
            continue;
        }
        // A child part that gets here has no child singer to take, so it looks among singers of
        // kind 0 first.
        const std::uint8_t wanted = part.kind == 2 ? 0 : part.kind;
        int best = -1;
        // The first pass accepts only the wanted kind. The second runs only if that found nobody,
        // and takes any singer who is not a child.
        for (int pass = 0; pass < 2 && best < 0; ++pass) {
            float bestScore = 1e9f;
            for (std::size_t s = 0; s < singers.size(); ++s) {
                const SingerInfo& info = singers[s];
                if (pass == 0 ? info.kind != wanted : info.kind == 2)
                    continue;
                if (isExcluded(info.name, excluded))
                    continue;
                // With contemporary at 1, a maker's voice 5 notes from the part's median scores 5,
                // while another voice exactly on it scores 60, so the maker's voice wins. Once
                // used it scores 105 for the same median, and the other voice takes the next such
                // part.
                const float score = 100.0f * static_cast<float>(uses[s]) + std::fabs(info.median - part.medianNote) +
                                    60.0f * std::fabs(contemporary - (isMaker(info) ? 1.0f : 0.0f));
                // The strict comparison gives a tie to the singer listed first.
                if (score < bestScore) {
                    bestScore = score;
                    best = static_cast<int>(s);
                }
            }
        }
        part.singer = best >= 0 ? best : 0;
        ++uses[static_cast<std::size_t>(part.singer)];
        // An adult voice singing a child part gets a fixed factor, as its name holds no child's
        // age. Adult parts keep the tract they came with.
        if (part.kind == 2)
            part.tract = kAdultSingingChild;
    }
    return uses;
}

} // namespace quillmora::studio

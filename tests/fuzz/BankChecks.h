#pragma once

// What every loaded singer bank promises the renderers, whatever files it came from: units with audio at a
// usable rate, finite samples, a sustained region and pitch marks inside the audio, marks ascending without
// repeats, a level never below 1e-5, and a tract or noise class the synthesis tables hold.

#include "FuzzSupport.h"

#include "voices/BankFolder.h"
#include "voices/SingerSourceBank.h"
#include "voices/VocalUnit.h"

#include <cmath>

namespace quillmora::fuzz {

inline void checkUnit(const VocalUnit& unit) {
    check(unit.data != nullptr, "unit without audio");
    const SampleData& d = *unit.data;
    check(usableUnitRate(d.sampleRate), "unit rate outside the usable range");
    const std::size_t n = d.samples.size();
    for (const float s : d.samples)
        check(std::isfinite(s), "non-finite unit sample");
    check(d.loopStart >= 0 && static_cast<std::size_t>(d.loopStart) <= n, "sustain start outside the audio");
    check(d.loopEnd >= 0 && static_cast<std::size_t>(d.loopEnd) <= n, "sustain end outside the audio");
    for (std::size_t i = 0; i < d.marks.size(); ++i) {
        const float m = d.marks[i];
        check(m >= 0.0f && static_cast<double>(m) <= static_cast<double>(n) - 1.0, "pitch mark outside the audio");
        check(i == 0 || d.marks[i - 1] < m, "pitch marks not ascending");
    }
    check(d.markGains.empty() || d.markGains.size() == d.marks.size(), "mark gains do not match the marks");
    check(std::isfinite(d.rms) && d.rms >= 1e-5f, "unit level not finite or below 1e-5");
    switch (unit.kind) {
    case UnitKind::Voiced:
    case UnitKind::Ensemble:
        check(unit.vowel >= 0 && unit.vowel < kTractCount, "voiced or ensemble unit without a tract");
        break;
    case UnitKind::Noise:
        check(unit.noiseClass >= 1 && unit.noiseClass < kNoiseClassCount, "noise unit without a noise class");
        break;
    case UnitKind::Unset:
        fail("unit of no kind");
    }
}

inline void checkBank(const SingerSourceBank& bank) {
    for (const SourceIdentity& identity : bank.identities) {
        check(identity.section >= 0 && identity.section < kBankSections, "singer outside the sections");
        for (const VocalUnit& unit : identity.units.units)
            checkUnit(unit);
    }
    for (const VocalUnitIndex& ensemble : bank.ensembles)
        for (const VocalUnit& unit : ensemble.units)
            checkUnit(unit);
    for (int s = 0; s < kBankSections; ++s)
        check(bank.identity(s, 0) != nullptr, "a section without singers");
}

} // namespace quillmora::fuzz

#pragma once

namespace quillmora {

// Choir sections are numbered 0 soprano, 1 alto, 2 tenor, 3 bass everywhere; -1 marks a resting section.
inline constexpr int kNumSections = 4;

} // namespace quillmora

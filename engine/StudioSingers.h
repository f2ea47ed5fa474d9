#pragma once

// Whether this edition sings its studio renders with trained studio singers. The studio side sets it once it
// knows; the live harmony reads it to decide how far a section may leave the lead's register.

namespace quillmora {

bool studioTrainedSingers() noexcept;
void setStudioTrainedSingers(bool trained) noexcept;

} // namespace quillmora

#pragma once

// The voice-weight file writer, under the name the tests and benchmarks know it by.

#include "studio/WeightFileWriter.h"

namespace quillmora::test {

using QvwWriter = studio::WeightFileWriter;

} // namespace quillmora::test

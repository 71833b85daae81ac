#pragma once
// Sums WAV files sample by sample into one 32-bit float WAV file: the
// instrumental mix of the demucs split.
//
// Every input is read as 32-bit floats (integers divided by 2^(bits - 1)).
// The mix keeps the first file's length, channel count and sample rate: a
// longer file is cut, a shorter one adds nothing past its end. When the
// largest absolute sample exceeds 1.0 every sample is divided by peak x 1.05;
// a peak of 1.0 or less is left as it is. The output is written with the
// stem files' header (68 bytes, extensible, IEEE float), replacing any file
// of that name.
//
// Errors: "No input files to mix", "Failed to open {path}: {reason}",
// "Failed to read samples: {}" (the first file), "Failed to read: {}" (the
// others), a file whose channel count or sample rate differs from the first
// one's: "Cannot mix {path}: {c} channels at {r} Hz, the first file has {c}
// channels at {r} Hz" (checked before anything is written), "Failed to
// create WAV: {}", "Failed to write: {}", "Failed to finalize: {}".
// Blocking file work.

#include <filesystem>
#include <vector>

#include "common/result.h"

namespace velmora::app::tools::stems {

common::Result<void> mix_wav_stems(const std::vector<std::filesystem::path>& inputs,
                                   const std::filesystem::path& output);

}  // namespace velmora::app::tools::stems

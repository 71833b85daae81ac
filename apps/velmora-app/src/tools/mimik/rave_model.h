#pragma once
// One RAVE model call on libtorch: the TorchScript module is loaded from its
// file for this call alone, the samples go through its "forward" method in
// one piece as a float tensor of shape [1, 1, n] on the CPU, with gradient
// recording off on this thread for the call (restored on every road).
//
// Of the output tensor, a [1, c, n] with c > 1 keeps channel 0; anything
// else is flattened whole ([1, 1, n] and [n] as they are, [2, n] to 2n).
//
// Errors: "Failed to load RAVE model: {}", "RAVE inference failed: {}" (the
// module raised, returned something other than one tensor, returned no
// samples: "RAVE inference failed: the output holds no samples", or returned
// NaN or infinite samples: "RAVE inference failed: the output holds NaN or
// infinity ({bad} of {n} samples)"), "Failed to
// extract output tensor: {}", and "Task failed: {}" when the library fails
// while the input is built or the output is reshaped. Every library
// exception ends as one of these texts. Blocking: call it on the blocking pool.

#include <filesystem>
#include <span>
#include <vector>

#include "common/result.h"

namespace velmora::app::tools::mimik {

common::Result<std::vector<float>> run_rave_transfer(const std::filesystem::path& model_file,
                                                     std::span<const float> samples);

}  // namespace velmora::app::tools::mimik

#pragma once
// The inference options a Tessel run hands to its script, and the command-line
// words they become.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::app::tools::script {

struct InferenceOptions {
  std::optional<std::string> precision;      // "auto" leaves the choice to the script
  std::optional<std::uint32_t> chunk_size;   // samples
  std::optional<std::uint32_t> num_overlap;  // overlapping chunks
};

// Appends "--precision" and the text (present and not exactly "auto"),
// "--chunk-size" and the number (present and not 0), "--num-overlap" and the
// number (present and not 0), in this order.
void push_inference_args(const InferenceOptions& options, std::vector<std::string>& args);

}  // namespace velmora::app::tools::script

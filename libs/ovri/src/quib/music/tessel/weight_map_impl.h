#pragma once
// The tensors behind WeightMap and the lookups the networks use.

#include <ATen/ATen.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ovri/quib/music/tessel/separation.h"
#include "ovri/quib/music/tessel/weights.h"

namespace ovri::quib::music::tessel {

struct WeightMap::Impl {
  std::unordered_map<std::string, at::Tensor> tensors;
};

at::Device torch_device(Device device);

// Raised inside a forward pass and turned into the run's error text at the
// engine's border.
struct NetworkFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The text of a missing weight.
inline constexpr std::string_view kWeightLookupFailed =
    "weight lookup failed (set the log filter to debug for the missing key)";

// The tensor under exactly `name`; a miss logs the key at debug level on
// `target` and raises NetworkFailure with kWeightLookupFailed.
const at::Tensor& lookup_weight(const WeightMap& weights, const std::string& name, std::string_view target);

}  // namespace ovri::quib::music::tessel

namespace ovri::quib::music::tessel {

// Raised between layers when the run's cancel flag is set; the separation loop
// turns it into kCancelledText.
struct Cancelled {};

// One atomic load of the flag; raises Cancelled when it is set.
void throw_if_cancelled(const CancelFlag& cancel);

// The message of an exception, without libtorch's backtrace.
std::string error_text(const std::exception& e);


}  // namespace ovri::quib::music::tessel

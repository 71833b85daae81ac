#pragma once
// The named weight source of the loaders and the module construction shared by
// both of them.

#include <ATen/ATen.h>

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "ovri/quib/music/tessel/engine/safetensors.h"
#include "quib/music/tessel/engine/bsroformer/modules.h"

namespace ovri::quib::music::tessel::engine::bsroformer {

// Hands out tensors of a parsed file by full name, each checked against its
// expected shape, converted to the engine's element type and placed on its
// device. A scope adds one name segment (which may itself hold dots).
class WeightSource {
 public:
  // Every tensor is copied out of the file's bytes; `after_copy`, when set, is
  // told which bytes of the file a copied tensor came from (a mapped file
  // drops those pages again).
  using CopiedFn = std::function<void(std::span<const std::byte> bytes)>;
  WeightSource(const SafetensorsFile& file, at::Device device, at::ScalarType dtype, CopiedFn after_copy = {});

  WeightSource scope(const std::string& segment) const;
  // Raises TensorFailure when missing, of another shape, or not convertible.
  at::Tensor get(const std::string& name, const std::vector<std::int64_t>& shape) const;

 private:
  const SafetensorsFile* file_;
  at::Device device_;
  at::ScalarType dtype_;
  CopiedFn after_copy_;
  std::string prefix_;
};

// Builds every module of the configuration in the reading order of the weight
// table and assembles the engine (device, element type and config included).
std::unique_ptr<BsRoformerEngine::Impl> build_engine(const WeightSource& source, const BsRoformerConfig& config,
                                                     at::Device device, at::ScalarType dtype);

}  // namespace ovri::quib::music::tessel::engine::bsroformer

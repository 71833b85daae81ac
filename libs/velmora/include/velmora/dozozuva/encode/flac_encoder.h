#pragma once
// "vermithor": FLAC through libFLAC's stream encoder, 16 or 24 bits, 1 to 8
// channels, written strictly forward into memory.

#include <cstdint>

#include "velmora/dozozuva/encode/encoder.h"

namespace velmora::dozozuva::encode {

struct FlacSettings {
  std::uint32_t compression_level = 5;
  bool bits24 = false;
};

class FlacEncoder final : public Encoder {
 public:
  explicit FlacEncoder(FlacSettings settings) : settings_(settings) {}
  std::string_view name() const override { return "vermithor"; }
  common::Result<void> encode(const SampleBuffer& buffer, ByteSink& sink) const override;

 private:
  FlacSettings settings_;
};

}  // namespace velmora::dozozuva::encode

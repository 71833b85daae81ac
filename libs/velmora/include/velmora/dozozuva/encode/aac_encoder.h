#pragma once
// "vhagar": AAC-LC at a constant bitrate as a raw ADTS stream (for "aac" and
// "m4a" outputs alike), on FFmpeg's native AAC encoder.

#include <cstdint>

#include "velmora/dozozuva/encode/encoder.h"

namespace velmora::dozozuva::encode {

class AacEncoder final : public Encoder {
 public:
  explicit AacEncoder(std::uint32_t kbps) : kbps_(kbps) {}
  std::string_view name() const override { return "vhagar"; }
  common::Result<void> encode(const SampleBuffer& buffer, ByteSink& sink) const override;

 private:
  std::uint32_t kbps_;
};

}  // namespace velmora::dozozuva::encode

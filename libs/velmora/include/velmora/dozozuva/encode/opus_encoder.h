#pragma once
// "caraxes": Opus through libopus, 20 ms frames, written as a bare sequence of
// records: a 2-byte little-endian packet length, then the packet. The file
// stores neither rate, channels nor pre-skip.

#include <cstdint>

#include "velmora/dozozuva/encode/encoder.h"

namespace velmora::dozozuva::encode {

enum class OpusContent : std::uint8_t { Music = 0 };

struct OpusSettings {
  OpusContent content = OpusContent::Music;
  std::uint32_t bitrate_bps = 96000;
};

class OpusEncoder final : public Encoder {
 public:
  explicit OpusEncoder(OpusSettings settings) : settings_(settings) {}
  std::string_view name() const override { return "caraxes"; }
  common::Result<void> encode(const SampleBuffer& buffer, ByteSink& sink) const override;

 private:
  OpusSettings settings_;
};

}  // namespace velmora::dozozuva::encode

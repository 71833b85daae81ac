#pragma once
// "drogon": MP3 through LAME, joint stereo or mono, best quality; constant
// bitrate (128, 192, 256 or 320 kbit/s) or variable bitrate at quality 0.

#include <cstdint>

#include "velmora/dozozuva/encode/encoder.h"

namespace velmora::dozozuva::encode {

struct Mp3Mode {
  bool variable = true;
  std::uint32_t kbps = 0;  // constant bitrate only
  static Mp3Mode cbr(std::uint32_t kbps) { return {false, kbps}; }
  static Mp3Mode vbr() { return {true, 0}; }
};

class Mp3Encoder final : public Encoder {
 public:
  explicit Mp3Encoder(Mp3Mode mode) : mode_(mode) {}
  std::string_view name() const override { return "drogon"; }
  common::Result<void> encode(const SampleBuffer& buffer, ByteSink& sink) const override;

 private:
  Mp3Mode mode_;
};

}  // namespace velmora::dozozuva::encode

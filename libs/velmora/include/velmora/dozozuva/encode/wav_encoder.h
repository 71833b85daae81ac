#pragma once
// "dawn": 16-, 24- or 32-bit integer PCM WAV. 16-bit mono or stereo takes the
// 44-byte PCM header, everything else the 68-byte WAVE_FORMAT_EXTENSIBLE one.

#include <cstdint>

#include "velmora/dozozuva/encode/encoder.h"

namespace velmora::dozozuva::encode {

enum class WavDepth : std::uint8_t { Bits16 = 0, Bits24 = 1, Bits32 = 2 };

struct WavLayout {
  std::size_t header_bytes = 44;
  std::uint32_t data_bytes = 0;
  std::uint32_t riff_size = 0;  // file length - 8
  bool extensible = false;
};

// The header form and size fields for `frames` frames; fails (encode error in
// "dawn") for no channels and when the sizes do not fit the 32-bit fields.
common::Result<WavLayout> wav_layout(std::uint64_t frames, std::uint16_t channels, std::uint32_t sample_rate,
                                     WavDepth depth);

class WavEncoder final : public Encoder {
 public:
  explicit WavEncoder(WavDepth depth) : depth_(depth) {}
  std::string_view name() const override { return "dawn"; }
  common::Result<void> encode(const SampleBuffer& buffer, ByteSink& sink) const override;

 private:
  WavDepth depth_;
};

}  // namespace velmora::dozozuva::encode

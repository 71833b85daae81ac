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

  // The same file, written through the sink in pieces of at most 256 KiB
  // (several write_all calls) as it is made, with no copy of the whole file.
  // With `dither_bits` from 1 to 31 each sample first takes the TPDF dither
  // of apply_tpdf_dither (the generator from the seed at the buffer's first
  // sample) in the same pass: the bytes are those of `encode` on the
  // dithered buffer. Other values write the samples as they are.
  common::Result<void> encode_in_pieces(const SampleBuffer& buffer, ByteSink& sink, std::uint8_t dither_bits = 0) const;

 private:
  WavDepth depth_;
};

}  // namespace velmora::dozozuva::encode

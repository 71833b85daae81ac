#pragma once
// A WAV file written front to back while its samples are still being made (a
// piece decoded, dithered and packed at a time), never held whole: room for
// the header comes first, and the header goes in at the end, once the length
// is known. The bytes are those the WAV encoder makes of the whole signal.

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/result.h"
#include "dither_blocks.h"
#include "encode/file_sink.h"
#include "velmora/dozozuva/encode/wav_encoder.h"

namespace velmora::dozozuva::encode {

// Packs `count` samples into `out`, each first dithered with the next noise
// of `noise` (none: as they are).
void pack_dithered(WavDepth depth, const float* in, std::size_t count, std::uint8_t* out, DitherBlocks* noise);
// The same with the noise from the seed (at most `noise.size()` samples).
void pack_dithered(WavDepth depth, const float* in, std::size_t count, std::uint8_t* out, const SeedDither& noise);

class WavStreamWriter {
 public:
  WavStreamWriter(WavDepth depth, std::uint16_t channels, std::uint32_t sample_rate);

  std::size_t sample_bytes() const { return sample_bytes_; }
  // Whether anything has been written yet.
  bool started() const { return started_; }

  // Writes the packed bytes of the next `samples` samples (the first write
  // puts the room for the header before them). Once the data
  // outgrows the format's 4 GiB size fields nothing more is written, only
  // counted, and finish fails.
  common::Result<void> write(FileSink& file, std::span<const std::uint8_t> bytes, std::uint64_t samples);

  // Fills the header in for the samples written and drops a trailing partial
  // frame; fails as wav_layout does when the length does not fit the format.
  common::Result<void> finish(FileSink& file);

 private:
  WavDepth depth_;
  std::uint16_t channels_;
  std::uint32_t sample_rate_;
  std::size_t header_bytes_;
  std::size_t sample_bytes_;
  std::uint64_t samples_ = 0;
  bool started_ = false;
  bool fits_ = true;
};

}  // namespace velmora::dozozuva::encode

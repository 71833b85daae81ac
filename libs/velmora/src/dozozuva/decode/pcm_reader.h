#pragma once
// The decoded samples of a PCM file (rate and channels fixed by its header),
// read a piece at a time and in order, so that an output can be written while
// the input is still being read instead of after the whole signal is held in
// memory. The samples are those decode_file gives, piece after piece.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "common/result.h"
#include "ffmpeg/handles.h"

namespace velmora::dozozuva::decode {

struct DecodedPiece {
  std::span<const float> samples;  // interleaved; valid until the piece is read into again
  ffmpeg::PacketPtr packet;        // holds samples taken straight from the file
  std::vector<float> converted;    // holds samples converted from other PCM forms
};

class PcmReader {
 public:
  // Opens the file as decode_file does, failing with the same errors; null
  // when its audio track is not PCM.
  static common::Result<std::unique_ptr<PcmReader>> open(const std::filesystem::path& path);
  ~PcmReader();

  std::uint32_t sample_rate() const;
  std::uint16_t channels() const;

  // The next piece (whole frames); false once the track has ended. Read
  // errors end the track, undecodable packets are skipped.
  bool read(DecodedPiece& piece);

  struct Impl;

 private:
  explicit PcmReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::dozozuva::decode

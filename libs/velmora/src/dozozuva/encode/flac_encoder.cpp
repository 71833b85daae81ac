/*
 * Encodes a whole interleaved float buffer to 16- or 24-bit FLAC with libFLAC. The samples are
 * first turned into integers, then handed to the encoder in one call; its callback collects the
 * bytes in a vector, which goes to the sink in one write after the encoder has finished. Errors
 * from setting up or processing return before anything is written.
 */
#include "velmora/dozozuva/encode/flac_encoder.h"

#include <FLAC/stream_encoder.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "velmora/dozozuva/engine_error.h"

namespace velmora::dozozuva::encode {

namespace {

constexpr std::string_view kStage = "vermithor";

struct FlacDeleter {
  void operator()(FLAC__StreamEncoder* e) const { FLAC__stream_encoder_delete(e); }
};
using FlacPtr = std::unique_ptr<FLAC__StreamEncoder, FlacDeleter>;

// Indexed by the value of FLAC__StreamEncoderInitStatus, so the order must follow that enum:
// status 6 reads "InvalidSampleRate".
constexpr std::array<std::string_view, 14> kInitStatus = {
    "Ok",           "EncoderError",          "UnsupportedContainer",  "InvalidCallbacks",
    "InvalidNumberOfChannels", "InvalidBitsPerSample", "InvalidSampleRate", "InvalidBlockSize",
    "InvalidMaxLpcOrder", "InvalidQlpCoeffPrecision", "BlockSizeTooSmallForLpcOrder", "NotStreamable",
    "InvalidMetadata", "AlreadyInitialized"};

FLAC__StreamEncoderWriteStatus write_to_memory(const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes,
                                               uint32_t, uint32_t, void* client) {
  // An exception must not travel through the C library that calls this, so a failed allocation
  // becomes a fatal status, which stops the encoder.
  try {
    auto* out = static_cast<std::vector<std::uint8_t>*>(client);
    out->insert(out->end(), buffer, buffer + bytes);
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
  } catch (...) {
    return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
  }
}

}  // namespace

common::Result<void> FlacEncoder::encode(const SampleBuffer& buffer, ByteSink& sink) const {
  const unsigned channels = buffer.channels;
  if (channels < 1 || channels > 8)
    return common::fail(encode_error(kStage, fmt::format("unsupported channel count {}", channels)));
  // The largest positive value of the width serves both signs: at 16 bits 1.0 gives 32767, -1.0
  // gives -32767, and 0.5 gives 16383.5, rounded away from zero to 16384.
  const double scale = settings_.bits24 ? 8388607.0 : 32767.0;
  std::vector<FLAC__int32> ints(buffer.samples.size());
  std::transform(buffer.samples.begin(), buffer.samples.end(), ints.begin(), [scale](float x) {
    // NaN would pass through the clamp, and converting it to an integer is undefined, so it
    // becomes silence.
    if (std::isnan(x)) return FLAC__int32{0};
    return static_cast<FLAC__int32>(std::round(static_cast<double>(std::clamp(x, -1.0f, 1.0f)) * scale));
  });
  FlacPtr encoder(FLAC__stream_encoder_new());
  if (!encoder) return common::fail(encode_error(kStage, "failed to create encoder config"));
  // libFLAC accepts settings only before the stream is initialised.
  FLAC__stream_encoder_set_channels(encoder.get(), channels);
  FLAC__stream_encoder_set_bits_per_sample(encoder.get(), settings_.bits24 ? 24 : 16);
  FLAC__stream_encoder_set_sample_rate(encoder.get(), buffer.sample_rate);
  FLAC__stream_encoder_set_compression_level(encoder.get(), settings_.compression_level);
  std::vector<std::uint8_t> out;
  // The null callbacks are seek, tell and metadata: the output is only appended to. `out` must
  // outlive the encoder's use of it, since the callback gets its address.
  const auto status =
      FLAC__stream_encoder_init_stream(encoder.get(), write_to_memory, nullptr, nullptr, nullptr, &out);
  if (status != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
    const auto index = static_cast<std::size_t>(status);
    const std::string_view name = index < kInitStatus.size() ? kInitStatus[index] : "Unknown";
    return common::fail(encode_error(kStage, fmt::format("init: {}", name)));
  }
  // The encoder wants samples per channel, not values: 9600 stereo values are 4800.
  const std::size_t frames = ints.size() / channels;
  if (!FLAC__stream_encoder_process_interleaved(encoder.get(), ints.data(), static_cast<uint32_t>(frames))) {
    FLAC__stream_encoder_finish(encoder.get());
    return common::fail(encode_error(kStage, "process_interleaved failed"));
  }
  // Finishing sends the last, partly filled block through the callback, so `out` is complete only
  // from here on.
  FLAC__stream_encoder_finish(encoder.get());
  encoder.reset();
  if (out.empty()) return common::fail(encode_error(kStage, "empty FLAC output"));
  if (out.size() >= 4 && std::memcmp(out.data(), "fLaC", 4) != 0)
    return common::fail(encode_error(kStage, "output does not start with FLAC stream marker"));
  return sink.write_all(out);
}

}  // namespace velmora::dozozuva::encode

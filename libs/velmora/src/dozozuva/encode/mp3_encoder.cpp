/*
 * Encodes a whole interleaved float buffer, mono or stereo, to MP3 with LAME. The settings are
 * made first and fixed by lame_init_params; then all samples are encoded in one call, the encoder
 * is flushed behind them, and the first frame is overwritten with the finished tag. The stream
 * stays in memory until then because that frame can be filled in only once the rest is known, and
 * the sink gets it in one write.
 */
#include "velmora/dozozuva/encode/mp3_encoder.h"

#include <fmt/format.h>
#include <lame/lame.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "velmora/dozozuva/engine_error.h"

namespace velmora::dozozuva::encode {

namespace {

constexpr std::string_view kStage = "drogon";

struct LameDeleter {
  void operator()(lame_global_flags* l) const { lame_close(l); }
};
using LamePtr = std::unique_ptr<lame_global_flags, LameDeleter>;

// Names for the codes of LAME's setting and init calls. The encoding calls number their errors
// differently (-10 is NoMem here, -2 there), so each kind of call needs its own table.
std::string config_kind(int code) {
  switch (code) {
    case -1: return "Generic";
    case -10: return "NoMem";
    case -11: return "BadBRate";
    case -12: return "BadSampleFreq";
    case -13: return "InternalError";
    default: return fmt::format("Other({})", code);
  }
}

// Names for the negative results of the encode and flush calls; results from 0 up are byte counts.
std::string encode_kind(int code) {
  switch (code) {
    case -1: return "BufferTooSmall";
    case -2: return "NoMem";
    case -3: return "InvalidState";
    case -4: return "PsychoAcoustic";
    default: return fmt::format("Other({})", code);
  }
}

}  // namespace

common::Result<void> Mp3Encoder::encode(const SampleBuffer& buffer, ByteSink& sink) const {
  const unsigned channels = buffer.channels;
  if (channels != 1 && channels != 2)
    return common::fail(encode_error(kStage, fmt::format("unsupported channel count {} (mono or stereo only)", channels)));
  LamePtr lame(lame_init());
  if (!lame) return common::fail(encode_error(kStage, "failed to create encoder builder"));
  // Turns a negative result of a setting call into an error that names the setting; other results
  // pass.
  auto configure = [&](int rc, std::string_view context) -> common::Result<void> {
    if (rc < 0) return common::fail(encode_error(kStage, fmt::format("{}: {}", context, config_kind(rc))));
    return {};
  };
  // LAME takes the rate as an int, so a larger unsigned value is capped instead of turning
  // negative.
  const int rate = static_cast<int>(std::min<std::uint32_t>(buffer.sample_rate, 2147483647u));
  if (auto r = configure(lame_set_in_samplerate(lame.get(), rate), "sample_rate"); !r) return r;
  if (auto r = configure(lame_set_num_channels(lame.get(), static_cast<int>(channels)), "num_channels"); !r) return r;
  if (auto r = configure(lame_set_mode(lame.get(), channels == 1 ? MONO : JOINT_STEREO), "mode"); !r) return r;
  // 0 is the slowest and best of LAME's algorithm qualities (0 to 9).
  if (auto r = configure(lame_set_quality(lame.get(), 0), "quality"); !r) return r;
  // Makes LAME reserve the first frame, which the tag replaces at the end.
  if (auto r = configure(lame_set_bWriteVbrTag(lame.get(), 1), "vbr_tag"); !r) return r;
  if (!mode_.variable) {
    const auto k = mode_.kbps;
    // Other constant rates are refused here, so LAME never has to choose a substitute.
    if (k != 128 && k != 192 && k != 256 && k != 320)
      return common::fail(encode_error(kStage, fmt::format("unsupported CBR bitrate {} (use 128/192/256/320)", k)));
    if (auto r = configure(lame_set_brate(lame.get(), static_cast<int>(k)), "brate"); !r) return r;
    if (auto r = configure(lame_set_VBR(lame.get(), vbr_off), "vbr_off"); !r) return r;
  } else {
    if (auto r = configure(lame_set_VBR(lame.get(), vbr_default), "vbr_mode"); !r) return r;
    // On the VBR scale 0 is the highest quality, with the largest files.
    if (auto r = configure(lame_set_VBR_q(lame.get(), 0), "vbr_quality"); !r) return r;
  }
  // Applies and checks the settings together, so it must follow all of them and precede the
  // encoding.
  if (auto r = configure(lame_init_params(lame.get()), "build"); !r) return r;

  const std::size_t frames = buffer.samples.size() / channels;
  // LAME's worst case is 1.25 bytes per sample plus 7200, with the quarter rounded up here: 48000
  // samples per channel give 48000 + 12000 + 7200 = 67200 bytes.
  std::vector<std::uint8_t> out(frames + (frames + 3) / 4 + 7200);
  int produced = 0;
  if (channels == 1) {
    produced = lame_encode_buffer_ieee_float(lame.get(), buffer.samples.data(), nullptr,
                                             static_cast<int>(buffer.samples.size()), out.data(),
                                             static_cast<int>(out.size()));
  } else {
    // The count is per channel, hence the halving; the mono call above passes its samples as the
    // left channel and null as the right.
    produced = lame_encode_buffer_interleaved_ieee_float(lame.get(), buffer.samples.data(),
                                                         static_cast<int>(buffer.samples.size() / 2), out.data(),
                                                         static_cast<int>(out.size()));
  }
  if (produced < 0) return common::fail(encode_error(kStage, fmt::format("encode: {}", encode_kind(produced))));
  // The flush writes behind the bytes already produced and is told only the room that is left.
  const int flushed = lame_encode_flush(lame.get(), out.data() + produced, static_cast<int>(out.size()) - produced);
  if (flushed < 0) return common::fail(encode_error(kStage, fmt::format("flush: {}", encode_kind(flushed))));
  const std::size_t total = static_cast<std::size_t>(produced) + static_cast<std::size_t>(flushed);
  if (total == 0) return common::fail(encode_error(kStage, "empty output after encode + flush"));
  out.resize(total);
  // The first frame is LAME's placeholder for the VBR/LAME header; fill it in
  // now that the whole stream is known, so that players read the right length
  // and skip the encoder delay.
  std::vector<std::uint8_t> tag(8192);
  // Must come after the flush, when the totals are final, and before the encoder is closed. A size
  // of 0 means there is no tag; otherwise it replaces as many bytes at the start, so the stream
  // keeps its length.
  const std::size_t tag_size = lame_get_lametag_frame(lame.get(), tag.data(), tag.size());
  if (tag_size > 0 && tag_size <= out.size()) std::copy_n(tag.begin(), tag_size, out.begin());
  lame.reset();
  return sink.write_all(out);
}

}  // namespace velmora::dozozuva::encode

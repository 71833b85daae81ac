#include <fmt/format.h>

#include "tools/stem_audio/downmix.h"
#include "tools/stem_audio/stem_audio.h"
#include "velmora/audio/audio_decoder.h"
#include "velmora/audio/wav_reader.h"

namespace velmora::app::tools::stem_audio {

common::Result<DecodedAudio> decode_audio_file(const std::filesystem::path& path) {
  // Whatever the WAV reader refuses (not RIFF/WAVE, a format it does not
  // convert, a missing file) goes on to the general decoder, whose texts are
  // the ones reported.
  if (auto wav = audio::read_wav(path, audio::WavReadMode::Lenient)) {
    return DecodedAudio{.samples = to_stereo(std::move(wav->samples), wav->layout.channels, wav->layout.channel_mask),
                        .sample_rate = wav->layout.sample_rate};
  }
  auto decoded = audio::decode_audio_file(path);
  if (!decoded) {
    const std::string& text = decoded.error().text;
    switch (decoded.error().step) {
      case audio::DecodeStep::Open:
        return common::fail(fmt::format("Cannot open: {}", text));
      case audio::DecodeStep::Probe:
        return common::fail(fmt::format("Probe failed: {}", text), std::string(kUndecodableKind));
      case audio::DecodeStep::NoTrack:
        return common::fail("No audio track", std::string(kUndecodableKind));
      case audio::DecodeStep::Decoder:
        return common::fail(fmt::format("Decoder failed: {}", text), std::string(kUndecodableKind));
      case audio::DecodeStep::Decode:  // only when stopping at errors
      case audio::DecodeStep::Read:
        return common::fail(fmt::format("Decoder failed: {}", text));
    }
  }
  const std::uint32_t rate = decoded->sample_rate == 0 ? kEngineRate : decoded->sample_rate;
  return DecodedAudio{.samples = to_stereo(std::move(decoded->samples), decoded->channels, decoded->channel_mask),
                      .sample_rate = rate};
}

}  // namespace velmora::app::tools::stem_audio

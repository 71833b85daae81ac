#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "tools/stem_audio/stem_audio.h"
#include "velmora/audio/float_wav_writer.h"

namespace velmora::app::tools::stem_audio {

namespace {

namespace fs = std::filesystem;

common::Result<void> write_stem_file(const fs::path& path, const std::vector<float>& samples, std::uint32_t rate) {
  // A file the size fields cannot describe is refused before anything is
  // written, never stored with a wrapped size.
  if (static_cast<std::uint64_t>(samples.size()) * 4 > audio::kFloatWavMaxDataBytes) {
    return common::fail(fmt::format("WAV write failed: {}", audio::kTooLarge));
  }
  auto file = audio::FloatWavWriter::create(path, rate);
  if (!file) return common::fail(fmt::format("WAV write failed: {}", file.error().message));
  if (auto written = file->write(samples); !written) {
    return common::fail(fmt::format("Sample write: {}", written.error().message));
  }
  if (auto done = file->finish(); !done) return common::fail(fmt::format("WAV finalize: {}", done.error().message));
  return {};
}

// The clamped sum of every stem but `vocals`, over the vocals' length.
std::vector<float> instrumental_mix(const std::vector<StemAudio>& stems, std::size_t vocals) {
  std::vector<float> mix(stems[vocals].samples.size(), 0.0f);
  for (std::size_t s = 0; s < stems.size(); ++s) {
    if (s == vocals) continue;
    const auto& other = stems[s].samples;
    const std::size_t n = std::min(mix.size(), other.size());
    for (std::size_t j = 0; j < n; ++j) mix[j] += other[j];
  }
  for (float& v : mix) v = std::clamp(v, -1.0f, 1.0f);
  return mix;
}

}  // namespace

common::Result<void> write_stems(const std::vector<StemAudio>& stems, const fs::path& folder, std::uint32_t rate) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return common::fail(fmt::format("Failed to create output dir: {}", ec.message()));

  const bool vocals_and_other = stems.size() == 2 && ((stems[0].name == "vocals" && stems[1].name == "other") ||
                                                      (stems[0].name == "other" && stems[1].name == "vocals"));
  if (vocals_and_other) {
    for (const auto& stem : stems) {
      const std::string file = stem.name == "other" ? "instrumental.wav" : "vocals.wav";
      if (auto r = write_stem_file(folder / file, stem.samples, rate); !r) return r;
    }
    return {};
  }
  for (const auto& stem : stems) {
    if (auto r = write_stem_file(folder / fmt::format("{}.wav", stem.name), stem.samples, rate); !r) return r;
  }
  const auto vocals = std::find_if(stems.begin(), stems.end(), [](const StemAudio& s) { return s.name == "vocals"; });
  if (vocals == stems.end()) return {};
  const auto mix = instrumental_mix(stems, static_cast<std::size_t>(vocals - stems.begin()));
  return write_stem_file(folder / "instrumental.wav", mix, rate);
}

}  // namespace velmora::app::tools::stem_audio

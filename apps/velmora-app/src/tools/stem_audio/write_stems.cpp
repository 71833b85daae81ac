/*
 * Writes separated stems to a folder as float WAV files and adds an instrumental when the stems do
 * not already amount to one. Both routes go through write_stem_file, which checks the size, asks
 * the caller's hook and then writes. Samples are passed as views that borrow from the caller's
 * stems, so the mix needs no second copy of them.
 */
#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "tools/stem_audio/instrumental.h"
#include "tools/stem_audio/stem_audio.h"
#include "velmora/audio/float_wav_writer.h"
#include "velmora/audio/stem_wav.h"

namespace velmora::app::tools::stem_audio {

namespace {

namespace fs = std::filesystem;

constexpr velmora::audio::StemWavTexts kTexts{
    .create = "WAV write failed: {}", .sample = "Sample write: {}", .finalize = "WAV finalize: {}", .kind = {}};

common::Result<void> write_stem_file(const fs::path& path, const velmora::audio::StemSamples& stem, std::uint32_t rate,
                                     const BeforeWrite& before_write) {
  // A file the size fields cannot describe is refused before anything is
  // written, never stored with a wrapped size.
  if (static_cast<std::uint64_t>(stem.samples.size()) * 4 > velmora::audio::kFloatWavMaxDataBytes) {
    return common::fail(fmt::format("WAV write failed: {}", velmora::audio::kTooLarge));
  }
  // The hook runs after the size check, so a file refused for its size is never announced.
  if (before_write) {
    if (auto ready = before_write(path); !ready) return ready;
  }
  return velmora::audio::write_stem_wav(path, stem, rate, 2, kTexts);
}

// Interleaved stereo, written whole.
audio::StemSamples view(const StemAudio& stem) {
  // The span covers every sample while frames rounds down, so an odd count still reaches the
  // writer in full and is reported there.
  return {.samples = stem.samples,
          .channels = 2,
          .frames = stem.samples.size() / 2,
          .layout = velmora::audio::StemSamples::Layout::Interleaved};
}

}  // namespace

common::Result<void> write_stems(const std::vector<StemAudio>& stems, const fs::path& folder, std::uint32_t rate,
                                 const BeforeWrite& before_write) {
  std::error_code ec;
  // Success is judged by the error code alone, since create_directories also returns false for a
  // folder that already exists.
  fs::create_directories(folder, ec);
  if (ec) return common::fail(fmt::format("Failed to create output dir: {}", ec.message()));

  // With just these two stems, "other" already is everything but the vocals, so it is renamed
  // instead of summed.
  const bool vocals_and_other = stems.size() == 2 && ((stems[0].name == "vocals" && stems[1].name == "other") ||
                                                      (stems[0].name == "other" && stems[1].name == "vocals"));
  if (vocals_and_other) {
    for (const auto& stem : stems) {
      const std::string file = stem.name == "other" ? "instrumental.wav" : "vocals.wav";
      if (auto r = write_stem_file(folder / file, view(stem), rate, before_write); !r) return r;
    }
    return {};
  }
  // Kept in stem order beside the writing, because the mix below finds the vocals by their index
  // in this list.
  std::vector<velmora::audio::StemSamples> views;
  views.reserve(stems.size());
  for (const auto& stem : stems) {
    views.push_back(view(stem));
    auto r = write_stem_file(folder / fmt::format("{}.wav", stem.name), views.back(), rate, before_write);
    if (!r) return r;
  }
  const auto vocals = std::find_if(stems.begin(), stems.end(), [](const StemAudio& s) { return s.name == "vocals"; });
  if (vocals == stems.end()) return {};
  // The first stem named "vocals" is left out of the sum: for drums, vocals, bass the index is 1
  // and the mix is drums + bass.
  const auto mix = instrumental(
      {.stems = views, .vocals = static_cast<std::size_t>(vocals - stems.begin()), .overload = Overload::Clamp});
  return write_stem_file(folder / "instrumental.wav", mix.view(), rate, before_write);
}

}  // namespace velmora::app::tools::stem_audio

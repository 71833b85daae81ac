/*
 * Writes separated stems to a folder one by one and collects a view of each on the way, so the
 * instrumental can be mixed from the same list at the end. Stems and instrumental go through one
 * helper, which asks the caller's hook before it opens a file. A failure stops the run and leaves
 * the files already written in place.
 */
#include "tools/tessel/engine_stems.h"

#include <vector>

#include "tools/stem_audio/instrumental.h"

namespace velmora::app::tools::tessel {

namespace {

audio::StemSamples view(const StemSignal& stem) {
  return {.samples = stem.samples, .channels = stem.channels, .frames = stem.frames};
}

common::Result<void> write_one(const std::filesystem::path& file, const velmora::audio::StemSamples& stem,
                               std::uint32_t rate, std::uint16_t header_channels,
                               const velmora::audio::StemWavTexts& texts, const stem_audio::BeforeWrite& before_write) {
  // The hook is optional. When it refuses, its error is returned as it is and this file is not
  // written.
  if (before_write) {
    if (auto ready = before_write(file); !ready) return ready;
  }
  return velmora::audio::write_stem_wav(file, stem, rate, header_channels, texts);
}

}  // namespace

common::Result<void> write_engine_stems(const std::filesystem::path& folder, std::span<const StemSignal> stems,
                                        const velmora::audio::StemSamples* source, std::uint32_t rate,
                                        std::uint16_t header_channels, const velmora::audio::StemWavTexts& texts,
                                        const stem_audio::BeforeWrite& before_write) {
  std::vector<velmora::audio::StemSamples> views;
  views.reserve(stems.size());
  const StemSignal* vocals = nullptr;
  for (const auto& stem : stems) {
    views.push_back(view(stem));
    auto written = write_one(folder / (stem.name + ".wav"), views.back(), rate, header_channels, texts, before_write);
    if (!written) return written;
    if (vocals == nullptr && stem.name == "vocals") vocals = &stem;
  }
  if (vocals == nullptr) return {};
  // The pointer difference is the index of the vocals in `stems`, and it fits `views` too because
  // the loop pushes one view per stem in order: vocals in third place give 2.
  const auto mix = stem_audio::instrumental(
      {.stems = views, .vocals = static_cast<std::size_t>(vocals - stems.data()), .source = source});
  return write_one(folder / "instrumental.wav", mix.view(), rate, header_channels, texts, before_write);
}

}  // namespace velmora::app::tools::tessel

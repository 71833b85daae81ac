#pragma once
// The chunked separation both Tessel engines run: the song is padded with
// zeros at its end (the end-padded plan), cut into overlapping chunks, each
// chunk goes through the engine's own network step, and the steps' outputs
// are joined by overlap-add with the crossfade window. The driver owns what
// both engines do alike: the cancel check and the compute team before each
// chunk, the progress and log lines after it, and the stems at the end.

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "ovri/quib/music/tessel/separation.h"

namespace ovri::quib::music::tessel {

// What one chunk's step reads and where it adds its output.
struct ChunkWork {
  std::span<const float> padded;  // the whole song, interleaved, zero-padded at its end
  std::size_t start = 0;          // the chunk's first frame in `padded`
  // One accumulator per stem and channel (index stem * channels + channel),
  // each as long as the padded song.
  std::span<std::vector<float>> acc;
  std::span<const float> window;  // the crossfade window, one chunk long
};

// One chunk through the network, its output overlap-added into `work.acc`
// with `work.window`. May throw: Cancelled (between layers) or the network's
// failure. A returned error ends the run with that error.
using ChunkStep = std::function<common::Result<void>(const ChunkWork& work)>;

// The log lines of a run (all on `target`).
struct ChunkLogTexts {
  std::string_view target;
  std::string_view parameters;      // debug, before the first chunk: num_chunks, chunk_size, step_size
  std::string_view starting;        // info: total_chunks
  std::string_view processed;       // info, after every `processed_every`th chunk and the last: chunk, total
  std::size_t processed_every = 1;  // chunks
  std::string_view complete;        // info, at the end: stems, duration_ms
};

struct ChunkedRun {
  std::size_t channels = 2;
  std::size_t chunk_size = 0;  // frames
  std::size_t num_overlap = 1;
  std::size_t stems = 0;
  std::function<std::string(std::size_t stem)> stem_name;  // the name of stem s in the result
  ChunkLogTexts log;
};

// Separates interleaved `samples` (run.channels per frame) under inference
// mode on the compute threads, calling `step` once per chunk, and hands the
// allocator's free pages back when it ends. Before each chunk: the cancel
// flag, then the compute team is planned; after it: the progress
// "chunk_{k}_of_{K}" with 20 + 65 * k / K percent. Input without one complete
// frame yields `run.stems` stems without samples and no chunk. Errors: kind
// common::kCancelled with kCancelledText when the flag is seen before a chunk
// or Cancelled is raised inside one; the step's own error; the text of an
// exception (without libtorch's backtrace).
common::Result<SeparatedStems> separate_in_chunks(std::span<const float> samples, const SeparateParams& params,
                                                  const ChunkedRun& run, const ChunkStep& step);

}  // namespace ovri::quib::music::tessel

#pragma once
// After a successful separation every ".wav" file of the run folder is
// rewritten in place at the tier's bit depth through the conversion engine:
// 16-bit for "lite" (profile 1, TesselLiteWav16), 24-bit for "core" (profile
// 7, TesselCoreWav24), each at its own sample rate. A best effort: a failure
// is logged and the stems stay as the pipeline wrote them (32-bit float).
//
// Each stem is converted into ".dozozuva_{name}" beside it and moved over the
// stem only when whole; a failed conversion removes its temporary file. At
// most three conversions of one run hold a permit at once (the engine adds
// its own limit of one or two jobs).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/runtime.h"
#include "tools/separation_run/tiers.h"
#include "velmora/dozozuva/engine.h"
#include "velmora/dozozuva/job_semaphore.h"

namespace velmora::app::tools::separation_run {

// The tier's profile (tiers.h): {1, "TesselLiteWav16"} for "lite", {7,
// "TesselCoreWav24"} for "core", none otherwise.
std::optional<ConversionProfile> conversion_profile(std::string_view tier);

// True for a name whose text after its last "." is exactly "wav", that "."
// not being the first character ("vocals.wav" yes; "vocals.WAV", ".wav", "vocals" no).
bool is_stem_file_name(std::string_view name);

// Converts one stem in place. Waits for a permit of `run_permits` (held until
// the end), converts into the temporary file and renames it over the stem.
// Errors: "Semaphore: {}", "Job build failed: {}", "Transcode failed for {}:
// {}" (stem path, engine text), "Rename failed: {}"; the temporary file is
// removed on each of the last two. Blocking.
common::Result<void> run_transcode_job(common::Runtime& runtime, const std::filesystem::path& stem,
                                       std::shared_ptr<velmora::dozozuva::JobSemaphore> run_permits,
                                       std::shared_ptr<const velmora::dozozuva::DozozuvaEngine> engine,
                                       std::uint8_t profile);

struct PostConversionOptions {
  // The conversion engine; a new one (new_dozozuva_engine) when empty.
  std::shared_ptr<const velmora::dozozuva::DozozuvaEngine> engine;
  std::size_t run_permits = 3;
  // Called with true once a stem's conversion holds its permit and with false
  // just before it gives it back (from the conversion's thread).
  std::function<void(const std::filesystem::path& stem, bool holds_permit)> on_permit;
};

// Post-converts the run folder for the tier. Never fails: "Dozozuva init
// failed: {}", "Failed to read stems dir: {}", a conversion's text or "Join
// error: {}" become the WARN "Dozozuva post-process failed — stems remain
// 32-bit float". Waits for the conversions in start order and stops waiting at
// the first failure; the others run on to their end on their own (each owns
// its engine, semaphore and paths). Blocking.
void post_convert_stems(common::Runtime& runtime, const std::filesystem::path& stems_dir, std::string_view tier,
                        const PostConversionOptions& options = {});

}  // namespace velmora::app::tools::separation_run

/*
 * Holds the table of numbered transcode profiles and the builder that turns a profile, an input
 * and an output into a Job. Choosing a profile copies its encoding values into the builder, and
 * build checks that the required parts are there before moving them into the Job. The profile also
 * decides the file extension of a file output.
 */
#include "velmora/dozozuva/job.h"

#include <array>

namespace velmora::dozozuva {

namespace {

using P = TranscodeProfile;
constexpr std::nullopt_t none = std::nullopt;

// The row index is the profile number, so rows must not be reordered. Fields are extension, bit
// depth, sample rate and bitrate in kbps; none leaves a value unset, as in profile 1, which fixes
// 16 bits but no rate.
const std::array<TranscodeProfile, kProfileCount> kProfiles = {{
    /* 0 */ P{"mp3", none, 44100, 192},
    /* 1 */ P{"wav", 16, none, none},
    /* 2 */ P{"flac", 16, 44100, none},
    /* 3 */ P{"mp3", none, 44100, 320},
    /* 4 */ P{"flac", 16, 44100, none},
    /* 5 */ P{"flac", 24, 44100, none},
    /* 6 */ P{"wav", 16, 44100, none},
    /* 7 */ P{"wav", 24, none, none},
    /* 8 */ P{"wav", 32, none, none},
    /* 9 */ P{"flac", 24, none, none},
    /* 10 */ P{"aiff", 32, none, none},
    /* 11 */ P{"mp3", none, 44100, 96},
    /* 12 */ P{"aac", none, 44100, 64},
    /* 13 */ P{"opus", none, 48000, 96},
    /* 14 */ P{"mp3", none, 44100, 192},
    /* 15 */ P{"mp3", none, 44100, none},
    /* 16 */ P{"mp3", none, 44100, 320},
    /* 17 */ P{"flac", 16, 44100, none},
    /* 18 */ P{"wav", 24, none, none},
    /* 19 */ P{"flac", 24, none, none},
    /* 20 */ P{"wav", 32, none, none},
    /* 21 */ P{"m4a", none, 44100, 256},
    /* 22 */ P{"aac", none, 48000, 256},
}};

}  // namespace

std::optional<TranscodeProfile> transcode_profile(std::uint8_t number) {
  if (number >= kProfileCount) return std::nullopt;
  return kProfiles[number];
}

JobBuilder& JobBuilder::input(JobInput input) {
  input_ = std::move(input);
  return *this;
}

JobBuilder& JobBuilder::output(JobOutput output) {
  output_ = std::move(output);
  return *this;
}

JobBuilder& JobBuilder::tags(TagPolicy policy) {
  tags_ = std::move(policy);
  return *this;
}

JobBuilder& JobBuilder::profile(std::uint8_t number) {
  auto profile = transcode_profile(number);
  if (!profile) {
    // An unknown number also cancels an earlier valid choice, so build fails with "missing
    // profile" instead of using the old one.
    profile_.reset();
    return *this;
  }
  profile_ = number;
  bit_depth_ = profile->bit_depth;
  sample_rate_ = profile->sample_rate;
  bitrate_kbps_ = profile->bitrate_kbps;
  return *this;
}

common::Result<Job> JobBuilder::build() {
  if (!profile_) return common::fail("missing profile");
  if (!output_) return common::fail("missing output");
  // Only a file path gets the profile's extension: with profile 2, "song.wav" becomes "song.flac".
  // Whatever follows the last dot is replaced, so "take.1" becomes "take.flac".
  if (auto* file = std::get_if<FilePath>(&*output_)) {
    file->path.replace_extension(std::string(kProfiles[*profile_].extension));
  }
  if (!input_) return common::fail("missing input");
  // Input and output are moved out, so set both again before another build.
  return Job{.tags = tags_,
             .input = std::move(*input_),
             .output = std::move(*output_),
             .sample_rate = sample_rate_,
             .bitrate_kbps = bitrate_kbps_,
             .bit_depth = bit_depth_,
             .profile = *profile_};
}

}  // namespace velmora::dozozuva

#pragma once
// One conversion: where the audio comes from, where the encoded result goes,
// the tag policy and the settings that a numbered output profile fills.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/result.h"
#include "velmora/dozozuva/sample_buffer.h"

namespace velmora::dozozuva {

struct FilePath {
  std::filesystem::path path;
};
struct EncodedBytes {
  std::vector<std::uint8_t> bytes;
  std::optional<std::string> format_hint;  // not read by the engine
};

// Where the audio comes from; only a file path is decoded.
using JobInput = std::variant<FilePath, EncodedBytes, SampleBuffer>;

// Where the result goes; only a file path is accepted by the job run.
struct BytesOutput {};
struct SampleBufferOutput {};
using JobOutput = std::variant<FilePath, BytesOutput, SampleBufferOutput>;

// How tags reach the output (values 0 to 4).
struct TagsKeep {};
struct TagsStrip {};
struct TagsAllow {
  std::vector<std::string> keys;
};
struct TagsReplace {
  TagMap tags;
  std::vector<Picture> pictures;
};
struct TagsMerge {
  TagMap tags;
  std::vector<Picture> pictures;
};
using TagPolicy = std::variant<TagsKeep, TagsStrip, TagsAllow, TagsReplace, TagsMerge>;

struct Job {
  TagPolicy tags = TagsKeep{};
  JobInput input;
  JobOutput output;
  std::optional<std::uint32_t> sample_rate;  // Hz; absent keeps the decoded rate
  std::optional<std::uint32_t> bitrate_kbps;  // lossy encoders
  std::optional<std::uint8_t> bit_depth;      // WAV and FLAC; absent means 16
  std::uint8_t profile = 0;
};

// The 23 numbered output profiles (0 to 22).
struct TranscodeProfile {
  std::string_view extension;
  std::optional<std::uint8_t> bit_depth;
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::uint32_t> bitrate_kbps;
};
inline constexpr std::uint8_t kProfileCount = 23;
// The profile's settings; nullopt for a number outside 0 to 22.
std::optional<TranscodeProfile> transcode_profile(std::uint8_t number);

// Collects the parts of a job and checks them once.
class JobBuilder {
 public:
  JobBuilder& input(JobInput input);
  JobBuilder& output(JobOutput output);
  JobBuilder& tags(TagPolicy policy);
  // Fills bit depth, rate and bitrate from the profile, clearing what it leaves
  // absent. A number outside 0 to 22 leaves the builder without a profile.
  JobBuilder& profile(std::uint8_t number);

  // "missing profile", "missing output", "missing input", checked in that
  // order. A file output takes the profile's extension.
  common::Result<Job> build();

 private:
  std::optional<JobInput> input_;
  std::optional<JobOutput> output_;
  TagPolicy tags_ = TagsKeep{};
  std::optional<std::uint8_t> profile_;
  std::optional<std::uint32_t> sample_rate_;
  std::optional<std::uint32_t> bitrate_kbps_;
  std::optional<std::uint8_t> bit_depth_;
};

// The result of a successful run.
struct JobReport {
  std::string output;               // the output path as text
  std::vector<std::string> stages;  // "dragonglass", ["dragonbone"], ["dither"], encoder name
  std::uint64_t elapsed_ms = 0;     // from the moment the permit was granted
};

}  // namespace velmora::dozozuva

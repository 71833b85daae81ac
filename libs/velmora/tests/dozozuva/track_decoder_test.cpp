// Opening a track step by step and decoding it block by block.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/audio_fixtures.h"
#include "test_support/temp_dir.h"
#include "velmora/dozozuva/decode/decoder.h"

namespace {

using namespace velmora::dozozuva::decode;
using dozozuva_test::must_run;

// Each row builds a file with an outside tool, asks ffprobe and ffmpeg what it holds, and then
// compares the decoder's announced parameters and its decoded blocks with those answers.
TEST(TrackDecoder, ParametersAndBlocksAgreeWithFfprobe) {
  test_support::TempDir dir;
  struct Row {
    const char* file;
    std::vector<std::string> make;  // sox or ffmpeg arguments after the program
    const char* program;
  };
  const Row rows[] = {
      {"mono.mp3", {"-n", "-r", "44100", "-c", "1", "{}", "synth", "1", "sine", "440"}, "sox"},
      {"s24.flac", {"-n", "-r", "96000", "-c", "2", "-b", "24", "{}", "synth", "0.5", "sine", "440"}, "sox"},
      {"adpcm.wav",
       {"-v", "error", "-f", "lavfi", "-i", "sine=duration=0.5:sample_rate=22050", "-c:a", "adpcm_ima_wav", "{}"},
       "ffmpeg"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    const auto path = dir / row.file;
    std::vector<std::string> argv{row.program};
    // "{}" stands for the output path, which is known only once the temporary directory exists.
    for (const auto& a : row.make) argv.push_back(a == "{}" ? path.string() : a);
    must_run(argv);
    // The oracle: ffprobe's rate, channels and width, and ffmpeg's decoded frames.
    const auto probe = must_run({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                 "stream=sample_rate,channels,bits_per_raw_sample,bits_per_sample", "-of",
                                 "default=noprint_wrappers=1:nokey=1", path.string()});
    std::istringstream fields(probe.out);
    std::uint32_t rate = 0;
    std::uint16_t channels = 0, coded_bits = 0;
    std::string raw_bits;
    // ffprobe prints fields in its own order, not in the order of the request, so bits_per_sample
    // comes before bits_per_raw_sample. The latter is read as text because it can be "N/A".
    fields >> rate >> channels >> coded_bits >> raw_bits;
    // The raw width wins when there is one: "24" gives 24, while "N/A" or "0" falls back to
    // coded_bits.
    const std::uint16_t bits = raw_bits == "N/A" || raw_bits == "0" ? coded_bits : std::stoi(raw_bits);
    const auto pcm = must_run({"ffmpeg", "-v", "error", "-i", path.string(), "-f", "f32le", "-"});
    // ffmpeg writes four bytes per sample, so 176400 bytes of mono make 44100 frames.
    const std::uint64_t frames = pcm.out.size() / sizeof(float) / channels;

    auto decoder = TrackDecoder::open(path);
    ASSERT_TRUE(decoder.has_value()) << decoder.error().cause;
    const TrackParams& params = decoder->params();
    EXPECT_EQ(params.sample_rate, rate);
    EXPECT_EQ(params.channels, channels);
    EXPECT_EQ(params.bits_per_sample, bits);
    ASSERT_TRUE(params.frames.has_value());
    // The count announced before decoding may be off by 2%; the number of samples actually decoded
    // has to match exactly, as checked at the end.
    EXPECT_NEAR(static_cast<double>(*params.frames), static_cast<double>(frames), 0.02 * frames);

    std::vector<float> samples;
    std::size_t blocks = 0;
    // The block is a view of memory that the callback does not own, so its samples are copied out.
    // Returning true asks for the next block.
    decoder->decode([&](std::span<const float> block, std::uint32_t block_rate, std::uint16_t block_channels) {
      EXPECT_EQ(block_rate, rate);
      EXPECT_EQ(block_channels, channels);
      samples.insert(samples.end(), block.begin(), block.end());
      ++blocks;
      return true;
    });
    // More than one block shows that the track arrives piecewise and not as a single buffer.
    EXPECT_GT(blocks, 1u);
    EXPECT_EQ(samples.size(), frames * channels);
  }
}

TEST(TrackDecoder, StopsWhenAskedAndNamesTheFailingStep) {
  test_support::TempDir dir;
  const auto song = dir / "song.flac", text = dir / "notes.txt", video = dir / "video.mkv";
  // Two seconds, 88200 frames, leave plenty to decode after the third block.
  must_run({"sox", "-n", "-r", "44100", "-c", "2", song.string(), "synth", "2", "sine", "440"});
  std::ofstream(text) << "not audio\n";
  must_run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=duration=0.1:size=32x32:rate=10", "-c:v", "mpeg4",
            video.string()});

  auto decoder = TrackDecoder::open(song);
  ASSERT_TRUE(decoder.has_value());
  std::size_t blocks = 0;
  // The callback returns true for blocks 1 and 2 and false for block 3. A decoder that ignored the
  // answer would push the count past 3.
  decoder->decode([&](std::span<const float>, std::uint32_t, std::uint16_t) { return ++blocks < 3; });
  EXPECT_EQ(blocks, 3u);

  struct Row {
    std::filesystem::path path;
    TrackOpenStep step;
    std::string cause;
  };
  // Each file gets one step further than the one before: the first does not exist, the second
  // opens but has no recognisable format, and the third is a valid container with a video stream
  // and no audio.
  const Row rows[] = {
      {dir / "missing.ogg", TrackOpenStep::Open, "No such file or directory"},
      {text, TrackOpenStep::Probe, "Invalid data found when processing input"},
      {video, TrackOpenStep::NoTrack, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path.filename().string());
    auto failed = TrackDecoder::open(row.path);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().step, row.step);
    EXPECT_EQ(failed.error().cause, row.cause);
  }
}

}  // namespace

// FFmpeg's messages in the application's log: through the pipeline's fixed
// filter, with the target "ffmpeg::{component}".
#include <gtest/gtest.h>

#include "support/audio_fixtures.h"
#include "test_support/log_capture.h"
#include "test_support/temp_dir.h"
#include "velmora/dozozuva/decode/decoder.h"

namespace {

using namespace velmora::dozozuva;

TEST(FfmpegLog, MessagesPassTheFixedFilterWithTheirComponent) {
  test_support::LogCapture log;
  test_support::TempDir dir;
  const auto adts = (dir / "tone.aac").string();
  const auto wav = (dir / "tone.wav").string();
  dozozuva_test::must_run(
      {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=d=0.5", "-c:a", "aac", "-f", "adts", adts});
  dozozuva_test::must_run({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "0.5", "sine", "300"});
  struct Row {
    const char* name;
    std::string file;
    std::string lines;  // the log lines after their time stamps
  };
  const Row rows[] = {
      // The raw AAC demuxer warns at level warning: it passes the filter.
      {"a warning", adts, " WARN ffmpeg::aac: Estimating duration from bitrate, this may be inaccurate\n"},
      // A clean WAV: FFmpeg says nothing above info.
      {"nothing to say", wav, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t mark = log.text().size();
    auto decoded = decode::decode_file(FilePath{row.file});
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(log.lines_since(mark), row.lines);
  }
}

}  // namespace

// The "stems-progress" road: which lines reach the window and as what.

#include "tools/progress/stems_progress.h"

#include <gtest/gtest.h>

#include <thread>

#include "recording_handle.h"

namespace {

using namespace velmora::app::tools::progress;
using common::Json;
using separation_test::RecordingHandle;

TEST(StemsProgressTest, ForwardedLines) {
  struct Row {
    std::string line;
    bool emits;
    std::string stage;
    std::int64_t percent;
  };
  // A line counts when it is one JSON object with a text `stage` and an integer `percent` that
  // fits 64 signed bits; surrounding blanks and further fields do no harm. The type as written
  // decides, so 42.0 and 4e1 are refused although their values are whole, and one step beyond
  // either end of the range is refused rather than wrapped or clamped.
  const std::vector<Row> rows = {
      {R"({"stage":"separating","percent":20})", true, "separating", 20},
      {R"(  {"stage":"x","percent":42}  )", true, "x", 42},
      {R"({"stage":"x","percent":42,"extra":1})", true, "x", 42},
      {R"({"stage":"x","percent":-1})", true, "x", -1},
      {R"({"stage":"x","percent":9223372036854775807})", true, "x", INT64_MAX},
      {R"({"stage":"x","percent":9223372036854775808})", false, "", 0},
      {R"({"stage":"x","percent":-9223372036854775809})", false, "", 0},
      {R"({"stage":"x","percent":42.5})", false, "", 0},
      {R"({"stage":"x","percent":42.0})", false, "", 0},
      {R"({"stage":"x","percent":4e1})", false, "", 0},
      {R"({"stage":"x","percent":"42"})", false, "", 0},
      {R"({"stage":7,"percent":42})", false, "", 0},
      {R"({"stage":"x"})", false, "", 0},
      {R"([{"stage":"x","percent":1}])", false, "", 0},
      {"42", false, "", 0},
      {R"({"stage":"x","percent":1} trailing)", false, "", 0},
      {"{\"stage\":\"\xff\",\"percent\":1}", false, "", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    RecordingHandle app;
    forward_stems_progress(app, row.line);
    const auto events = app.events();
    // Stops the test before `events[0]` is read from an empty list.
    ASSERT_EQ(events.size(), row.emits ? 1u : 0u);
    if (!row.emits) continue;
    EXPECT_EQ(events[0].name, "stems-progress");
    // Comparing the dumped text also fixes the order of the fields and shows that extra ones are
    // not passed on.
    EXPECT_EQ(events[0].payload.dump(), Json({{"stage", row.stage}, {"percent", row.percent}}).dump());
  }
}

// Reports written by the application itself arrive whatever their texts hold.
TEST(StemsProgressTest, ReportsKeepEveryText) {
  RecordingHandle app;
  // This callback reports to a handle of its own, so its event is not among the three counted on
  // `app`.
  auto progress = window_progress(std::make_shared<RecordingHandle>());  // a callback owns its handle
  progress("ignored", 1);
  report_stage_progress(app, "separating", 20);
  report_stage_progress(app, R"(say "hi" \ bye)", -3);
  format_engine_selected(app, R"(Tessel "Core")", "vavu", "vibranium", "cpu", "core");
  const auto events = app.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].payload.dump(), R"({"stage":"separating","percent":20})");
  EXPECT_EQ(events[1].payload.dump(), R"({"stage":"say \"hi\" \\ bye","percent":-3})");
  EXPECT_EQ(events[2].payload.dump(), R"({"stage":"engine_selected","percent":3})");
}

// Calls from several threads each give one event, in each thread's order.
TEST(StemsProgressTest, CallsFromManyThreads) {
  auto app = std::make_shared<RecordingHandle>();
  const ProgressCallback progress = window_progress(app);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is copied because the loop changes it while the threads run; `progress` may be shared by
    // reference since it outlives the joins.
    threads.emplace_back([&progress, t] {
      for (int i = 0; i < 200; ++i) progress("thread" + std::to_string(t), i);
    });
  }
  for (auto& t : threads) t.join();
  const auto events = app->events();
  ASSERT_EQ(events.size(), 800u);
  // A missing entry starts at 0, so each thread's percents must arrive as 0, 1, 2 and so on,
  // without a gap or a repeat. How the threads interleave is left open.
  std::map<std::string, std::int64_t> next;
  for (const auto& e : events) {
    const auto stage = e.payload["stage"].get<std::string>();
    EXPECT_EQ(e.payload["percent"].get<std::int64_t>(), next[stage]++);
  }
}

}  // namespace

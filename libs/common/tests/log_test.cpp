/*
 * Runs the logging pipeline against real files in temporary folders and a temporary console
 * stream, then reads both back. A line that passes the filter gets its time and the spans open on
 * the calling thread, and goes to the console and, through a bounded queue and a writer thread, to
 * a file named after the UTC date. Because of that thread the file may be read only after flush()
 * or after the pipeline is destroyed. A clock moved by hand makes dates and times exact in most
 * tests; one test alone installs a pipeline for the whole process.
 */
#include "common/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/paths.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace chr = std::chrono;
using common::log::Level;
using common::log::Pipeline;
using common::log::PipelineOptions;
using TimePoint = chr::system_clock::time_point;

// Built from calendar parts as UTC, so the results do not depend on the machine's time zone. The
// last argument counts microseconds, the finest step a log line shows.
TimePoint utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, int us = 0) {
  return chr::sys_days{chr::year{y} / mo / d} + chr::hours{h} + chr::minutes{mi} + chr::seconds{s} +
         chr::microseconds{us};
}

// A clock the test moves by hand; safe to read from the writer thread.
class FakeClock {
 public:
  explicit FakeClock(TimePoint t) { set(t); }
  void set(TimePoint t) { now_->store(chr::duration_cast<chr::microseconds>(t.time_since_epoch()).count()); }
  // The returned function shares ownership of the count. Later calls of set() reach a pipeline
  // already made, and the function stays valid even after the FakeClock is gone.
  common::log::Clock fn() const {
    return [now = now_] { return TimePoint(chr::microseconds(now->load())); };
  }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> now_ = std::make_shared<std::atomic<std::int64_t>>(0);
};

// A console stream whose bytes the test can read back.
class Console {
 public:
  Console() : file_(std::tmpfile()) {}
  ~Console() {
    // Null after leak(), or if tmpfile() failed.
    if (file_ != nullptr) std::fclose(file_);
  }
  std::FILE* get() const { return file_; }
  // Leaves the stream open for the rest of the process (for the installed pipeline).
  std::FILE* leak() { return std::exchange(file_, nullptr); }
  // Flushes what the stream still buffers, then reads from the start. The position goes back to
  // the end afterwards so that later lines append; the full-queue test reads, logs more and reads
  // again.
  std::string text() const {
    std::fflush(file_);
    std::string out;
    std::fseek(file_, 0, SEEK_SET);
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    std::fseek(file_, 0, SEEK_END);
    return out;
  }

 private:
  std::FILE* file_;
};

// Sets or unsets an environment variable for one scope.
class EnvVar {
 public:
  // Keeps the name as a pointer, so the text must outlive the object; the tests pass string
  // literals. A null value means unset, which differs from an empty one.
  EnvVar(const char* name, const char* value) : name_(name) {
    // Copied before the change, as setenv may invalidate the text getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Restores a variable that was set but empty as empty, and removes one that did not exist.
  ~EnvVar() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

using test_support::read_file;

// The line breaks are dropped, and a final one does not add an empty line: "a\nb\n" gives two
// entries.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

std::string strip_ansi(const std::string& s) { return std::regex_replace(s, std::regex("\x1b\\[[0-9;]*m"), ""); }

std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory order is unspecified; sorting makes lists comparable and puts dated names in time
  // order.
  std::sort(names.begin(), names.end());
  return names;
}

// Returns null after recording the failure, because the fatal ASSERT macros cannot be used in a
// function that returns a value. Callers check the pointer before going on.
std::unique_ptr<Pipeline> make_pipeline(const fs::path& dir, std::FILE* console, const FakeClock& clock) {
  auto made = Pipeline::create({.console = console, .log_dir = dir, .clock = clock.fn()});
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().message);
  return made ? std::move(*made) : nullptr;
}

TEST(LogFilter, FixedDirectivesPassByLongestTargetPrefix) {
  struct Row {
    const char* target;
    Level level;
    bool written;
  };
  // The longest matching prefix decides, and targets without one need at least Warn. So
  // velmora::fs at Info is dropped, as it does not begin with velmora_lib, and my::ovri is dropped
  // because ovri is not at its start.
  const Row rows[] = {
      {"velmora_lib", Level::Info, true},
      {"velmora_lib::commands::storage", Level::Info, true},
      {"velmora_lib::api_client", Level::Error, true},
      {"ovri::models::registry", Level::Info, true},
      {"ovri", Level::Warn, true},
      {"velmora_library", Level::Info, true},  // a plain text prefix, not a module boundary
      {"velmora::fs::download::manager", Level::Info, false},
      {"velmora::fs::download::manager", Level::Warn, true},
      {"hyper::client", Level::Error, true},
      {"hyper::client", Level::Info, false},
      {"my::ovri", Level::Info, false},
      {"", Level::Warn, true},
      {"", Level::Info, false},
      {"velmora_lib::commands::storage", Level::Debug, false},
      {"ovri::models::registry", Level::Trace, false},
      {"hyper::client", Level::Debug, false},
  };
  test_support::TempDir tmp;
  Console console;
  FakeClock clock(utc(2026, 3, 7, 9));
  auto pipeline = make_pipeline(tmp.path(), console.get(), clock);
  ASSERT_TRUE(pipeline);
  for (size_t i = 0; i < std::size(rows); ++i) {
    pipeline->emit(rows[i].level, rows[i].target, "row", {common::log::field("n", i)});
  }
  pipeline->flush();
  const std::string file = read_file(tmp / "velmora.log.2026-03-07");
  const std::string shown = strip_ansi(console.text());
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(std::string(row.target) + " level " + std::to_string(static_cast<int>(row.level)));
    EXPECT_EQ(common::log::enabled(row.level, row.target), row.written);
    // The row number makes the line unique and the line break closes it: without the break, "n=1"
    // would also match inside "n=13".
    const std::string tail = std::string(row.target) + ": row n=" + std::to_string(i) + "\n";
    EXPECT_EQ(file.find(tail) != std::string::npos, row.written);
    EXPECT_EQ(shown.find(tail) != std::string::npos, row.written);
  }
}

TEST(LogFilter, ProgramsCanFixTheirOwnDirectivesAndGoConsoleOnly) {
  // The benchmark program's filter: info for everyone, debug for the engine library.
  test_support::TempDir tmp;
  Console console;
  auto pipeline = common::log::Pipeline::create(
      {.console = console.get(), .filter = "info,ovri=debug", .file = false, .log_dir = tmp / "logs"});
  ASSERT_TRUE(pipeline) << pipeline.error().message;
  struct Row {
    const char* target;
    Level level;
    bool written;
  };
  // info is the floor for other targets, so sepbench is refused at Debug, while ovri=debug lets
  // its submodules through as far as Debug but not Trace.
  const Row rows[] = {
      {"ovri::quib::music::tessel::engine::bsroformer", Level::Debug, true},
      {"ovri", Level::Trace, false},
      {"sepbench", Level::Info, true},
      {"sepbench", Level::Debug, false},
  };
  for (size_t i = 0; i < std::size(rows); ++i)
    (*pipeline)->emit(rows[i].level, rows[i].target, fmt::format("row {}", i));
  // No flush comes first: a line is on the console by the time emit returns.
  const std::string shown = strip_ansi(console.text());
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].target);
    EXPECT_EQ((*pipeline)->enabled(rows[i].level, rows[i].target), rows[i].written);
    EXPECT_EQ(shown.find(fmt::format("{}: row {}\n", rows[i].target, i)) != std::string::npos, rows[i].written);
  }
  EXPECT_FALSE(std::filesystem::exists(tmp / "logs"));  // console only: no folder, no file

  // An unknown level, a target without a level, a level without a target and an empty item. One
  // bad part refuses the whole filter, and the message quotes all of it.
  for (const char* bad : {"loud", "info,ovri", "info,=debug", "info,,warn"}) {
    SCOPED_TRACE(bad);
    auto r = common::log::Filter::parse(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, std::string("invalid log filter: ") + bad);
  }
}

TEST(LogLayout, LinesFollowTheFixedLayout) {
  using common::log::field;
  struct SpanRow {
    std::string name;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  struct Row {
    const char* name;
    Level level;
    std::vector<SpanRow> spans;
    const char* target;
    const char* message;
    std::vector<common::log::Field> fields;
    const char* expected;
  };
  // Levels are right-aligned to five characters, which gives the second space before INFO and WARN
  // and none before ERROR. Spans are joined with colons, outermost first; their fields stand in
  // braces, which are left out if there are none.
  const Row rows[] = {
      {"start-up line with a path field",
       Level::Info,
       {},
       "velmora_lib",
       "velmora-app starting (file-log enabled)",
       {field("log_dir", fs::path("/Users/demo/Library/Logs/Velmora"))},
       "2026-03-07T09:15:02.123456Z  INFO velmora_lib: velmora-app starting (file-log enabled) "
       "log_dir=/Users/demo/Library/Logs/Velmora"},
      {"no fields",
       Level::Warn,
       {},
       "hyper::client",
       "connection reset",
       {},
       "2026-03-07T09:15:02.123456Z  WARN hyper::client: connection reset"},
      {"several fields",
       Level::Error,
       {},
       "ovri::models::registry",
       "download failed",
       {field("model", "tessel-core"), field("status", 503), field("retry", true)},
       "2026-03-07T09:15:02.123456Z ERROR ovri::models::registry: download failed model=tessel-core status=503 "
       "retry=true"},
      {"one span without fields",
       Level::Info,
       {{"warmup", {}}},
       "velmora_lib::commands::warmup",
       "ready",
       {},
       "2026-03-07T09:15:02.123456Z  INFO warmup: velmora_lib::commands::warmup: ready"},
      {"nested spans, outermost first",
       Level::Info,
       {{"separate", {{"run", "r-7"}, {"tier", "core"}}}, {"chunk", {{"index", "3"}}}, {"write", {}}},
       "velmora_lib::tools::stems",
       "stem written",
       {field("stem", "vocals")},
       "2026-03-07T09:15:02.123456Z  INFO separate{run=r-7 tier=core}:chunk{index=3}:write: "
       "velmora_lib::tools::stems: stem written stem=vocals"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test_support::TempDir tmp;
    Console console;
    FakeClock clock(utc(2026, 3, 7, 9, 15, 2, 123456));
    auto pipeline = make_pipeline(tmp.path(), console.get(), clock);
    ASSERT_TRUE(pipeline);
    {
      // emit is not given the spans: it picks up those open on its own thread, so they are opened
      // here in row order. They are closed by hand because a vector promises no order when it
      // destroys its elements.
      std::vector<std::unique_ptr<common::log::Span>> spans;
      for (const auto& s : row.spans) {
        std::vector<common::log::Field> fields;
        for (const auto& [n, v] : s.fields) fields.push_back({n, v});
        // Spans take an initializer list; build them by field count.
        switch (fields.size()) {
          case 0:
            spans.push_back(std::make_unique<common::log::Span>(s.name));
            break;
          case 1:
            spans.push_back(std::make_unique<common::log::Span>(s.name, std::initializer_list{fields[0]}));
            break;
          default:
            spans.push_back(std::make_unique<common::log::Span>(s.name, std::initializer_list{fields[0], fields[1]}));
        }
      }
      switch (row.fields.size()) {
        case 0:
          pipeline->emit(row.level, row.target, row.message);
          break;
        case 1:
          pipeline->emit(row.level, row.target, row.message, {row.fields[0]});
          break;
        // Stands for exactly three fields. A row with two would index past the end.
        default:
          pipeline->emit(row.level, row.target, row.message, {row.fields[0], row.fields[1], row.fields[2]});
      }
      while (!spans.empty()) spans.pop_back();  // innermost closes first
    }
    pipeline->flush();
    EXPECT_EQ(read_file(tmp / "velmora.log.2026-03-07"), std::string(row.expected) + "\n");
    EXPECT_EQ(strip_ansi(console.text()), std::string(row.expected) + "\n");
  }
  // Spans that have closed no longer show.
  test_support::TempDir tmp;
  FakeClock clock(utc(2026, 3, 7, 9, 15, 2, 123456));
  auto pipeline = make_pipeline(tmp.path(), nullptr, clock);
  ASSERT_TRUE(pipeline);
  pipeline->emit(Level::Info, "velmora_lib", "after");
  pipeline->flush();
  EXPECT_EQ(read_file(tmp / "velmora.log.2026-03-07"), "2026-03-07T09:15:02.123456Z  INFO velmora_lib: after\n");
}

TEST(LogConsole, NoColorTurnsConsoleColourOffButNeverColoursTheFile) {
  struct Row {
    const char* name;
    const char* no_color;  // nullptr: unset
    bool colour;
  };
  // Non-empty text turns colour off, even "false". An empty value and one that is not UTF-8 count
  // as unset.
  const Row rows[] = {
      {"unset", nullptr, true},        {"empty", "", true}, {"one", "1", false}, {"any text", "false", false},
      {"not UTF-8", "\xff\xfe", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Declared before the pipeline, so it is in force when the pipeline is made and is undone only
    // after that is gone.
    EnvVar env("NO_COLOR", row.no_color);
    test_support::TempDir tmp;
    Console console;
    FakeClock clock(utc(2026, 3, 7, 9));
    auto pipeline = make_pipeline(tmp.path(), console.get(), clock);
    ASSERT_TRUE(pipeline);
    EXPECT_EQ(pipeline->console_colour(), row.colour);
    {
      common::log::Span span("job", {common::log::field("id", 1)});
      pipeline->emit(Level::Warn, "velmora_lib::commands::storage", "drive missing",
                     {common::log::field("path", "/mnt/a")});
    }
    pipeline->flush();
    const std::string shown = console.text();
    const std::string file = read_file(tmp / "velmora.log.2026-03-07");
    EXPECT_EQ(shown.find("\x1b[") != std::string::npos, row.colour);
    EXPECT_EQ(file.find('\x1b'), std::string::npos);
    EXPECT_EQ(strip_ansi(shown), file);
    EXPECT_EQ(file,
              "2026-03-07T09:00:00.000000Z  WARN job{id=1}: velmora_lib::commands::storage: drive missing "
              "path=/mnt/a\n");
  }
}

TEST(LogFile, RollsToTheNewUtcDateAtMidnightAndKeepsTheOldFile) {
  struct Row {
    const char* name;
    TimePoint before, after;
    const char *old_file, *new_file;
  };
  const Row rows[] = {
      {"within a month", utc(2026, 3, 7, 23, 59, 59), utc(2026, 3, 8, 0, 0, 1), "velmora.log.2026-03-07",
       "velmora.log.2026-03-08"},
      {"new year", utc(2026, 12, 31, 23, 59, 59, 999999), utc(2027, 1, 1, 0, 0, 1), "velmora.log.2026-12-31",
       "velmora.log.2027-01-01"},
  };
  // A local time zone far from UTC must not move the rollover.
  EnvVar tz("TZ", "Pacific/Kiritimati");
  // Makes the C library take up the new TZ. The zone is 14 hours ahead, so 23:59:59 UTC on 7 March
  // is already 13:59:59 on 8 March there, and a file named by local date would fail the first row.
  tzset();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test_support::TempDir tmp;
    FakeClock clock(row.before);
    auto pipeline = make_pipeline(tmp.path(), nullptr, clock);
    ASSERT_TRUE(pipeline);
    pipeline->emit(Level::Info, "velmora_lib", "before midnight");
    // Gets the first line into its file before the clock moves to the next day.
    pipeline->flush();
    clock.set(row.after);
    pipeline->emit(Level::Info, "velmora_lib", "after midnight");
    pipeline->emit(Level::Warn, "velmora_lib", "still after");
    pipeline->flush();
    EXPECT_EQ(files_in(tmp.path()), (std::vector<std::string>{row.old_file, row.new_file}));
    const auto old_lines = lines_of(read_file(tmp / row.old_file));
    const auto new_lines = lines_of(read_file(tmp / row.new_file));
    ASSERT_EQ(old_lines.size(), 1u);
    EXPECT_TRUE(old_lines[0].ends_with("velmora_lib: before midnight"));
    ASSERT_EQ(new_lines.size(), 2u);
    // The first 12 characters, "velmora.log.", are cut off, which leaves the date, such as
    // 2026-03-08.
    EXPECT_TRUE(new_lines[0].starts_with(std::string(row.new_file).substr(12) + "T00:00:01.000000Z"));
    EXPECT_TRUE(new_lines[0].ends_with("velmora_lib: after midnight"));
    EXPECT_TRUE(new_lines[1].ends_with("velmora_lib: still after"));
  }
}

TEST(LogFile, TwoPipelinesOnTheSameDayAppendToOneFile) {
  test_support::TempDir tmp;
  FakeClock clock(utc(2026, 3, 7, 8));
  for (const char* message : {"first start", "second start"}) {
    auto pipeline = make_pipeline(tmp.path(), nullptr, clock);
    ASSERT_TRUE(pipeline);
    pipeline->emit(Level::Info, "velmora_lib", message);
    // Moved while the first line may still be queued. That line is expected to say 08:00, so the
    // time must be taken in emit and not when the line is written. There is no flush either:
    // destroying the pipeline has to write out what is queued.
    clock.set(utc(2026, 3, 7, 20));
  }
  EXPECT_EQ(files_in(tmp.path()), std::vector<std::string>{"velmora.log.2026-03-07"});
  EXPECT_EQ(read_file(tmp / "velmora.log.2026-03-07"),
            "2026-03-07T08:00:00.000000Z  INFO velmora_lib: first start\n"
            "2026-03-07T20:00:00.000000Z  INFO velmora_lib: second start\n");
}

TEST(LogFile, FullQueueDropsTheNewLineWhileTheConsoleStillGetsIt) {
  test_support::TempDir tmp;
  Console console;
  FakeClock clock(utc(2026, 3, 7, 9));
  auto pipeline = make_pipeline(tmp.path(), console.get(), clock);
  ASSERT_TRUE(pipeline);
  // Has to equal the capacity of the pipeline's queue, since the test counts on the very next line
  // being the first one dropped.
  constexpr size_t kCapacity = 128000;
  // With the writer held back nothing leaves the queue, so it fills exactly.
  pipeline->stall_writer(true);
  for (size_t i = 0; i < kCapacity; ++i)
    pipeline->emit(Level::Info, "velmora_lib", "queued", {{"n", std::to_string(i)}});
  EXPECT_EQ(pipeline->dropped_lines(), 0u);
  pipeline->emit(Level::Info, "velmora_lib", "overflow");
  EXPECT_EQ(pipeline->dropped_lines(), 1u);
  const std::string shown = console.text();
  // Cuts out the last line. The search starts two from the end to pass over the final line break,
  // and adding 1 steps past the break before the line.
  EXPECT_TRUE(strip_ansi(shown.substr(shown.rfind('\n', shown.size() - 2) + 1)).ends_with("velmora_lib: overflow\n"));

  pipeline->stall_writer(false);
  pipeline->flush();
  pipeline->emit(Level::Info, "velmora_lib", "room again");
  pipeline->flush();
  const auto lines = lines_of(read_file(tmp / "velmora.log.2026-03-07"));
  // 128000 queued lines and "room again"; the dropped one is gone for good. The console has that
  // one too, which makes 128002 there.
  ASSERT_EQ(lines.size(), kCapacity + 1);
  EXPECT_TRUE(lines[0].ends_with("queued n=0"));
  EXPECT_TRUE(lines[kCapacity - 1].ends_with("queued n=127999"));
  EXPECT_TRUE(lines[kCapacity].ends_with("room again"));
  const std::string all_shown = console.text();
  EXPECT_EQ(std::count(all_shown.begin(), all_shown.end(), '\n'), static_cast<std::ptrdiff_t>(kCapacity + 2));
}

TEST(LogFile, FolderThatCannotBeMadeStopsCreationWithTheCause) {
  test_support::TempDir tmp;
  std::ofstream(tmp / "Logs") << "a plain file where a folder must be";
  FakeClock clock(utc(2026, 3, 7, 9));
  auto made = Pipeline::create({.console = nullptr, .log_dir = tmp / "Logs" / "Velmora", .clock = clock.fn()});
  ASSERT_FALSE(made.has_value());
  EXPECT_TRUE(made.error().message.starts_with("initializing rolling file appender failed: ")) << made.error().message;
  EXPECT_NE(made.error().message.find("Not a directory"), std::string::npos) << made.error().message;
}

TEST(LogFile, MissingFoldersAreMadeWithMode0777BeforeTheUmask) {
  struct Row {
    mode_t umask;
    fs::perms expected;
  };
  // The mask clears bits from 0777: 022 leaves 0755 and 077 leaves 0700.
  const Row rows[] = {{0, fs::perms::all}, {022, static_cast<fs::perms>(0755)}, {077, fs::perms::owner_all}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.umask);
    test_support::TempDir tmp;
    FakeClock clock(utc(2026, 3, 7, 9));
    // The umask belongs to the whole process, so it is put back right after creation, before a
    // failed check could leave the test.
    const mode_t saved = ::umask(row.umask);
    auto made = Pipeline::create({.console = nullptr, .log_dir = tmp / "state" / "Velmora", .clock = clock.fn()});
    ::umask(saved);
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(fs::status(tmp / "state").permissions(), row.expected);
    EXPECT_EQ(fs::status(tmp / "state" / "Velmora").permissions(), row.expected);
    // The day's file is there although nothing was logged yet.
    EXPECT_TRUE(fs::is_regular_file(tmp / "state" / "Velmora" / "velmora.log.2026-03-07"));
  }
}

TEST(LogPipeline, ThreadsWriteWholeLinesInTheirOwnOrder) {
  test_support::TempDir tmp;
  Console console;
  // No clock is given, so the real time is used and the file's date is not known beforehand.
  auto made = Pipeline::create({.console = console.get(), .log_dir = tmp.path()});
  ASSERT_TRUE(made.has_value());
  auto& pipeline = *made;
  // 8000 lines in all, far below the queue's 128000, so none may be dropped.
  constexpr int kThreads = 4, kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      common::log::Span span("worker", {common::log::field("t", t)});
      for (int i = 0; i < kLines; ++i) {
        pipeline->emit(Level::Info, "ovri::shm", "tick", {common::log::field("seq", i)});
      }
    });
  }
  // Joined before the flush, so that the flush covers the lines of all threads.
  for (auto& th : threads) th.join();
  pipeline->flush();
  const std::regex line_re(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO worker\{t=(\d)\}: ovri::shm: tick seq=(\d+))");
  std::string file_text;
  for (const auto& name : files_in(tmp.path())) file_text += read_file(tmp / name);  // a midnight may pass
  for (const std::string& text : {file_text, strip_ansi(console.text())}) {
    // The next number expected from each thread. Lines of different threads may mix freely, but
    // within one thread they must count up from 0 without gaps. The thread number is matched as
    // one digit, so kThreads may not exceed 10.
    std::vector<int> next(kThreads, 0);
    const auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), size_t{kThreads * kLines});
    for (const auto& line : lines) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, line_re)) << line;
      int& expected = next[std::stoi(m[1])];
      ASSERT_EQ(std::stoi(m[2]), expected) << line;
      ++expected;
    }
  }
}

// The only test that touches the process-wide pipeline.
TEST(LogInstall, InstallsOncePerProcessIntoTheDefaultFolder) {
  test_support::TempDir tmp;
  const fs::path saved_cwd = fs::current_path();
  const auto saved_env = common::paths::current();
  // The default folder lies below the working folder when no home is known, so the test must not
  // run in the real one.
  fs::current_path(tmp.path());

  // A folder that cannot be made: the stop message, and nothing installed.
  std::ofstream(tmp / "Logs") << "";
  // A failed install must leave the place free, as the next one below is expected to succeed.
  auto failed = common::log::install({.console = nullptr, .log_dir = tmp / "Logs" / "Velmora"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message.starts_with("initializing rolling file appender failed: "));
  EXPECT_EQ(common::log::installed(), nullptr);

  // No home folder known: Library/Logs/Velmora below the working folder.
  common::paths::set_current(common::paths::Environment{});
  Console console;
  auto ok = common::log::install({.console = console.leak()});
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  ASSERT_NE(common::log::installed(), nullptr);
  const fs::path dir = tmp / "Library" / "Logs" / "Velmora";
  EXPECT_EQ(common::log::installed()->log_dir(), dir);

  // Of the three lines only the first passes: the second is below Info, and the third has a target
  // that needs Warn.
  common::log::info("velmora_lib", "installed", {common::log::field("log_dir", dir)});
  common::log::debug("velmora_lib", "never written");
  common::log::info("velmora::fs::download::manager", "not ours");
  common::log::installed()->flush();
  const auto names = files_in(dir);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with("velmora.log.20"));
  const auto lines = lines_of(read_file(dir / names[0]));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("INFO velmora_lib: installed log_dir=" + dir.string()));

  // A second install fails even with another folder, since one pipeline holds for the life of the
  // process.
  auto second = common::log::install({.console = nullptr, .log_dir = tmp / "other"});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message, "failed to set global default subscriber");

  // The working folder and the path settings are shared by all tests in the process, so both are
  // put back.
  fs::current_path(saved_cwd);
  common::paths::set_current(saved_env);
}

}  // namespace

#include "tools/script/script_runner.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

namespace velmora::app::tools::script {

namespace {

// What one reader thread owns: the stream, the reader and its text. Shared
// with the runner, so that a thread left behind after a failed wait still
// owns everything it touches.
struct ReaderState {
  LineReader lines;
  StreamReader read;
  std::string text;
  ReaderState(common::UniqueFd fd, StreamReader reader, std::shared_ptr<OutputClock> clock)
      : lines(std::move(fd)), read(std::move(reader)) {
    lines.watch_with(std::move(clock));
  }
};

void read_stream(const std::shared_ptr<ReaderState>& state) {
  try {
    state->text = state->read(state->lines);
  } catch (...) {
    state->text.clear();  // a reader that failed yields an empty text
  }
  // Whatever the reader left unread: the child must never block on us.
  try {
    state->lines.drain();
  } catch (...) {
  }
}

struct Reader {
  std::shared_ptr<ReaderState> state;
  std::thread thread;
};

// Starts a reader thread for `fd`; on failure the stream is closed and the
// error kept.
std::optional<Reader> start_reader(common::UniqueFd fd, StreamReader reader, std::shared_ptr<OutputClock> clock,
                                   std::string& error) {
  if (!fd) return std::nullopt;
  auto state = std::make_shared<ReaderState>(std::move(fd), std::move(reader), std::move(clock));
  try {
    std::thread thread([state] { read_stream(state); });
    return Reader{std::move(state), std::move(thread)};
  } catch (const std::system_error& e) {
    if (error.empty()) error = e.what();
    return std::nullopt;
  }
}

// Waits for the child; a child that writes nothing for `limit` (as `clock`
// sees it) is ended with its group and `silenced` set. No limit without a
// stream to watch.
common::Result<ExitStatus> wait_while_writing(ChildProcess& child, const OutputClock* clock,
                                              std::chrono::milliseconds limit, bool& silenced) {
  if (clock == nullptr) return child.wait();
  for (;;) {
    auto ended = child.wait_until(clock->last() + limit);
    if (!ended) return common::fail(ended.error());
    if (*ended) return **ended;
    if (std::chrono::steady_clock::now() < clock->last() + limit) continue;  // it wrote meanwhile
    silenced = true;
    child.kill_group();
    return child.wait();
  }
}

}  // namespace

std::uint64_t whole_ms(std::chrono::steady_clock::duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (ns <= 0) return 0;
  const auto secs = static_cast<std::uint64_t>(ns / 1'000'000'000);
  const auto rest = static_cast<std::uint64_t>(ns % 1'000'000'000);
  return secs * 1000 + rest / 1'000'000;
}

common::Result<ScriptOutcome> run_script(ScriptRun run, const RunTexts& texts) {
  const auto started = std::chrono::steady_clock::now();
  // Both streams are read, a stream nobody wants only drained: output on
  // either shows that the child is alive.
  const StreamReader drain = [](LineReader& lines) {
    lines.drain();
    return std::string();
  };
  if (!run.on_stdout) run.on_stdout = drain;
  if (!run.on_stderr) run.on_stderr = drain;
  run.child.stdout_mode = Output::Pipe;
  run.child.stderr_mode = Output::Pipe;
  // Python keeps what it prints into a pipe until its buffer is full: a
  // script printing its progress would look silent for long stretches.
  const bool chosen = std::getenv(std::string(kUnbufferedSetting).c_str()) != nullptr ||
                      std::any_of(run.child.env.begin(), run.child.env.end(),
                                  [](const auto& setting) { return setting.first == kUnbufferedSetting; });
  if (!chosen) run.child.env.emplace_back(kUnbufferedSetting, "1");
  auto child = ChildProcess::start(run.child);
  if (!child) return common::fail(fmt::format(fmt::runtime(texts.start), child.error().message));

  std::string thread_error;
  auto clock = std::make_shared<OutputClock>();
  auto out = start_reader(child->take_stdout(), std::move(run.on_stdout), clock, thread_error);
  auto err = start_reader(child->take_stderr(), std::move(run.on_stderr), clock, thread_error);

  bool silenced = false;
  auto status = wait_while_writing(*child, out || err ? clock.get() : nullptr, run.quiet_limit, silenced);
  if (!status) {
    if (out) out->thread.detach();
    if (err) err->thread.detach();
    return common::fail(fmt::format(fmt::runtime(texts.wait), status.error().message));
  }
  ScriptOutcome outcome{.status = *status};
  if (out) {
    out->thread.join();
    outcome.stdout_text = std::move(out->state->text);
  }
  if (err) {
    err->thread.join();
    outcome.stderr_text = std::move(err->state->text);
  }
  outcome.elapsed_ms = whole_ms(std::chrono::steady_clock::now() - started);
  if (silenced) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(run.quiet_limit).count();
    return common::fail(fmt::format(fmt::runtime(texts.wait), fmt::format(fmt::runtime(kQuietText), seconds)));
  }
  if (!thread_error.empty()) {
    return common::fail(
        fmt::format(fmt::runtime(texts.wait), fmt::format("cannot start a reader thread: {}", thread_error)));
  }
  return outcome;
}

}  // namespace velmora::app::tools::script

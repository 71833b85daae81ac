#pragma once
// Runs one tool script as a child process and collects what it wrote: the
// machinery every script runner shares.
//
//   ScriptRun run{.child = {.program = python, .args = {script, in, out}},
//                 .on_stdout = [&](LineReader& l) { return read_script_stdout(l, progress); },
//                 .on_stderr = collect_stderr_errors};
//   auto outcome = run_script(std::move(run), {.start = "Failed to run inference: {}",
//                                              .wait = "Process error: {}"});
//   auto record = script_result<MarlwindResult>(*outcome, texts);
//
// Both streams are piped and each is read on a plain thread of its own
// (a stream without a reader is drained) while the calling thread waits for
// the child, so a child writing much to both never blocks. A script may run
// as long as it goes on writing: one that writes nothing on either stream
// for `quiet_limit` (a child stuck on a dead mount, say) is ended with
// everything it started, and the run fails. The scripts are Python: a child
// starts with PYTHONUNBUFFERED=1, so that what it prints reaches us at once,
// unless our own environment or the launch sets that variable. Blocking:
// call it on the blocking pool.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "common/json_record.h"
#include "common/result.h"
#include "tools/script/child_process.h"
#include "tools/script/line_reader.h"

namespace velmora::app::tools::script {

// A stream's reader: runs on its own thread, returns the stream's text.
using StreamReader = std::function<std::string(LineReader&)>;

// How long a script may write nothing before it is taken for stuck: long
// beside the gaps between the progress lines of a slow model.
inline constexpr std::chrono::milliseconds kQuietLimit = std::chrono::minutes(15);

// The setting that makes Python write what it prints at once.
inline constexpr std::string_view kUnbufferedSetting = "PYTHONUNBUFFERED";

struct ScriptRun {
  ChildLaunch child;       // both streams are piped, whatever its modes say
  StreamReader on_stdout;  // empty: standard output is read and dropped
  StreamReader on_stderr;  // empty: standard error is read and dropped
  // Ends a child silent on both streams for this long.
  std::chrono::milliseconds quiet_limit = kQuietLimit;
};

// The runner's own messages, each with one "{}" for the system's text.
struct RunTexts {
  std::string start;  // the child cannot be started: "Failed to run inference: {}"
  std::string wait;   // waiting for it failed: "Process error: {}"
};

struct ScriptOutcome {
  ExitStatus status;
  std::string stdout_text;       // what on_stdout returned; empty when its thread failed
  std::string stderr_text;       // what on_stderr returned; empty when its thread failed
  std::uint64_t elapsed_ms = 0;  // from before the start until both readers were joined
};

// Starts the child, reads its streams, waits for it and joins the readers.
// A failed start: `start` filled with the system's text (no child, no
// thread). A failed wait: `wait` filled; the readers are left to finish on
// their own with the state they own. A reader that cannot be started: its
// stream is closed and `wait` is filled with "cannot start a reader thread:
// {}" once the child has ended. A child ended for its silence: `wait` filled
// with kQuietText ("it wrote nothing for 900 s and was stopped").
common::Result<ScriptOutcome> run_script(ScriptRun run, const RunTexts& texts);

// What `wait` is filled with when a silent child was ended: its whole seconds.
inline constexpr std::string_view kQuietText = "it wrote nothing for {} s and was stopped";
// Whole milliseconds of `d` (0 for a negative one): the runs' "durationMs".
std::uint64_t whole_ms(std::chrono::steady_clock::duration d);

// The runner's messages about the outcome.
struct ResultTexts {
  std::string no_result = "Script produced no result";  // success without a result line
  std::string parse;                                    // "Failed to parse result: {}"
  std::string failure;                                  // "Model separation failed: {}" with the error text
  std::string failure_empty;                            // the whole message when the error text is empty
};

// The record of a finished script: a child that did not exit with status 0
// (a signal included, whatever it printed) fails with `failure`; a success
// needs a result text that reads as `Record`; its "durationMs" becomes the
// measured time.
template <class Record>
common::Result<Record> script_result(const ScriptOutcome& outcome, const ResultTexts& texts) {
  if (!outcome.status.success()) {
    if (outcome.stderr_text.empty()) return common::fail(texts.failure_empty);
    return common::fail(fmt::format(fmt::runtime(texts.failure), outcome.stderr_text));
  }
  if (outcome.stdout_text.empty()) return common::fail(texts.no_result);
  auto record = common::json::read_record<Record>(outcome.stdout_text);
  if (!record) return common::fail(fmt::format(fmt::runtime(texts.parse), record.error().message));
  record->duration_ms = outcome.elapsed_ms;
  return std::move(*record);
}

}  // namespace velmora::app::tools::script

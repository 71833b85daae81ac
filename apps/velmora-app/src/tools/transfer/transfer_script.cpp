/*
 * Runs a transfer script and turns its exit into a result. Standard output is read for progress
 * lines when a progress log is given and is otherwise discarded, while standard error is collected
 * whole to explain a failure. A failed start or wait passes its error on unchanged.
 */
#include "tools/transfer/transfer_script.h"

#include <fmt/format.h>

#include "common/log.h"
#include "common/utf8.h"

namespace velmora::app::tools::transfer {

namespace {

std::string read_progress_lines(script::LineReader& lines, const progress::ProgressCallback& on_progress,
                                const script::ProgressLog& log) {
  while (auto line = lines.next()) {
    if (!common::is_valid_utf8(*line)) continue;
    const auto report = parse_progress_line(*line);
    if (!report) continue;
    common::log::info(log.target, log.message,
                      {common::log::field("percent", report->percent), common::log::field("stage", report->stage)});
    // The callback is optional; the line is logged with or without it.
    if (on_progress) on_progress(report->stage, report->percent);
  }
  return {};
}

}  // namespace

common::Result<script::ScriptOutcome> run_transfer_script(TransferRun run, const TransferTexts& texts) {
  script::StreamReader on_stdout = [](script::LineReader& lines) {
    // The output is read even though nobody wants it: a child whose pipe fills up would block on
    // its next write. On this path on_progress is not called.
    lines.drain();
    return std::string();
  };
  if (run.progress_log) {
    // The reader owns copies of what it uses: after a failed wait it
    // finishes on its own.
    on_stdout = [log = *run.progress_log, on_progress = std::move(run.on_progress)](script::LineReader& lines) {
      return read_progress_lines(lines, on_progress, log);
    };
  }
  script::ScriptRun script_run{
      .child = {.program = std::move(run.program), .args = std::move(run.args), .env = std::move(run.env)},
      .on_stdout = std::move(on_stdout),
      .on_stderr = [](script::LineReader& lines) { return common::lossy_utf8(lines.rest()); }};
  auto outcome = script::run_script(std::move(script_run), {.start = texts.start, .wait = texts.wait});
  if (!outcome) return common::fail(outcome.error());
  if (!outcome->status.success()) {
    // texts.failed is a format string known only at run time, hence fmt::runtime; its placeholder
    // receives the script's standard error.
    return common::fail(fmt::format(fmt::runtime(texts.failed), outcome->stderr_text), "script");
  }
  return outcome;
}

}  // namespace velmora::app::tools::transfer

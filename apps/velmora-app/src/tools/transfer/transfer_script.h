#pragma once
// Running one transfer script (RVC, DDSP) as a child process through the
// script runner (tools/script/script_runner.h): the child gets /dev/null as
// standard input, descriptors 0 to 2 only, no secrets, absolute paths.
//
// Standard output: with a progress log, progress lines
// "PROGRESS:{percent}:{stage}" ("PROGRESS:40:Converting", read by
// parse_progress_line, progress_line.h) go to the window as they come;
// without one, the output is read and dropped. Every other line, and lines
// that are not UTF-8, are ignored.
//
// Standard error is read at the same time on a thread of its own (a script
// writing much there never stalls) and kept for the failure message, invalid
// UTF-8 replaced: whole up to 64 KiB, beyond that its start and its end
// around a marker of the bytes cut (script/bounded_text.h).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "tools/progress/stems_progress.h"
#include "tools/script/script_output.h"
#include "tools/script/script_runner.h"
#include "tools/transfer/progress_line.h"

namespace velmora::app::tools::transfer {

struct TransferRun {
  std::filesystem::path program;                         // the interpreter
  std::vector<std::string> args;                         // the script, then its arguments
  std::vector<std::pair<std::string, std::string>> env;  // added to the inherited environment
  // Progress lines are read when set: each logged (info, fields percent and
  // stage), then handed to `on_progress`.
  std::optional<script::ProgressLog> progress_log;
  progress::ProgressCallback on_progress;
};

// The runner's messages, each with one "{}".
struct TransferTexts {
  std::string start;   // the child cannot be started: the system's text
  std::string wait;    // waiting for it failed: the system's text
  std::string failed;  // it did not exit with status 0: its standard error
};

// Runs the script to its end. Success: the outcome (its run time in
// `elapsed_ms`); a child ended by a signal or with another status than 0
// fails with `failed`.
common::Result<script::ScriptOutcome> run_transfer_script(TransferRun run, const TransferTexts& texts);

}  // namespace velmora::app::tools::transfer

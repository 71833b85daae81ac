#pragma once
// The process's log lines (console only, no file) gathered in a temporary
// file that tests read back.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/log.h"

namespace separation_run_test {

inline std::FILE* log_file() {
  static std::FILE* file = [] {
    std::FILE* f = std::tmpfile();
    ::setenv("NO_COLOR", "1", 1);  // plain lines
    (void)common::log::install({.console = f, .file = false});
    return f;
  }();
  return file;
}

// Everything logged since the first call.
inline std::string logged() {
  std::FILE* f = log_file();
  std::fflush(f);
  std::string text;
  std::rewind(f);
  char buf[8192];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  std::fseek(f, 0, SEEK_END);
  return text;
}

}  // namespace separation_run_test

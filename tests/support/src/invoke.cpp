/*
 * Runs the program once with all of its input given up front and collects what it answers. The
 * command goes through env, which points the home and XDG directories below root; run() feeds
 * stdin and gathers both outputs. Standard output is then split into lines, one JSON value each,
 * while standard error becomes the log.
 */
#include "test_support/invoke.h"

#include "test_support/process.h"
#include "test_support/temp_dir.h"

namespace test_support {

InvokeSession invoke_program(const std::string& input, const std::filesystem::path& root,
                             const std::vector<std::string>& env) {
  // `env` puts our variables first, so that they win over the inherited ones.
  std::vector<std::string> argv = {"env",
                                   "-u",
                                   "XDG_DOCUMENTS_DIR",
                                   "HOME=" + (root / "home").string(),
                                   "XDG_DATA_HOME=" + (root / "data").string(),
                                   "XDG_STATE_HOME=" + (root / "state").string(),
                                   "XDG_RUNTIME_DIR=" + (root / "run").string(),
                                   "XDG_CONFIG_HOME=" + (root / "config").string(),
                                   "NO_COLOR=1"};
  // The caller's entries come after ours, so they win where both set a name.
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back((binary_dir() / "bin" / "velmora-invoke").string());
  auto r = run(argv, {.stdin_text = input});
  InvokeSession session{.lines = {}, .log = r.err, .exit_code = r.exit_code};
  std::size_t start = 0;
  while (start < r.out.size()) {
    const std::size_t end = r.out.find('\n', start);
    // With no newline left, end is npos and the length still covers the rest. Bad JSON does not
    // throw; it still takes up an entry.
    session.lines.push_back(common::Json::parse(r.out.substr(start, end - start), nullptr, false));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return session;
}

}  // namespace test_support

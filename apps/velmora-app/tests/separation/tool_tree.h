#pragma once
// A working folder as the split tools expect it, made at test time:
//   tools/model-tools/{bsroformer,marlwind}_inference.py, ensemble_stems.py
//   demucs/__main__.py                        the stand-ins of tool_fake.h
//   tools/model-tools/.venv/bin/python        a link to /usr/bin/python3 (optional)
//   models/bs-roformer/bs-roformer-sw, the six marlwind engine folders
// plus the stand-ins' scenario file and records folder beside it.

#include <filesystem>
#include <fstream>
#include <string>

#include "common/json.h"
#include "tool_fake.h"

namespace separation_test {

class ToolTree {
 public:
  explicit ToolTree(const std::filesystem::path& root, bool venv = true)
      : root_(root), work_(root / "work"), tools_(work_ / "tools" / "model-tools") {
    std::filesystem::create_directories(tools_);
    std::filesystem::create_directories(work_ / "demucs");
    const std::string fake = tool_fake_source(scenarios_file().string(), records_dir().string());
    for (const char* name : {"bsroformer_inference.py", "marlwind_inference.py", "ensemble_stems.py"}) {
      std::ofstream(tools_ / name) << fake;
    }
    std::ofstream(work_ / "demucs" / "__main__.py") << fake;
    if (venv) {
      std::filesystem::create_directories(venv_python().parent_path());
      std::filesystem::create_symlink("/usr/bin/python3", venv_python());
    }
    for (const char* folder : {"bs-roformer/bs-roformer-sw", "mel-roformer/vocals", "mel-roformer/denoise",
                               "mel-roformer/dereverb", "scnet/xl-ihf", "drumsep/mdx23c", "mdx/vocals-mdx23c"}) {
      std::filesystem::create_directories(work_ / "models" / folder);
    }
    std::filesystem::create_directories(root_ / "in");
    write_scenarios();
  }

  const std::filesystem::path& work() const { return work_; }
  const std::filesystem::path& tools() const { return tools_; }
  std::filesystem::path venv_python() const { return tools_ / ".venv" / "bin" / "python"; }
  std::filesystem::path scenarios_file() const { return root_ / "scenarios.json"; }
  std::filesystem::path records_dir() const { return root_ / "records"; }

  // The scenario of every run whose source file is called `name`.
  void set(const std::string& name, const common::Json& scenario) {
    scenarios_[name] = scenario;
    write_scenarios();
  }

  // A source file called `name` (its content does not matter to the stand-ins).
  std::filesystem::path source(const std::string& name) const {
    const std::filesystem::path path = root_ / "in" / name;
    std::ofstream(path) << "RIFF";
    return path;
  }

  // What the run of `name` recorded; null when it did not run.
  common::Json record(const std::string& name) const {
    std::ifstream in(records_dir() / (name + ".json"));
    if (!in) return nullptr;
    return common::Json::parse(in, nullptr, false);
  }

 private:
  void write_scenarios() const { std::ofstream(scenarios_file()) << scenarios_.dump(); }

  std::filesystem::path root_, work_, tools_;
  common::Json scenarios_ = common::Json::object();
};

}  // namespace separation_test

#pragma once
// A temporary home and working folder laid out as the transfer tools expect:
//
//   <root>/home/...                    the paths module's home (documents,
//                                      data folder) for this test
//   <root>/w/x/work                    the working folder of the lookups, so
//                                      "../../../" is <root>/
//   <work>/models/rave/torchscript     the models root (it qualifies)
//   <tools>/.venv/bin/python           a link to /usr/bin/python3
//   <tools>/<script>                   the stand-in script under each name
//   <tools>/ddsp_tt/configs/           the DDSP configurations
// where <tools> is <work>/tools/model-tools or <root>/tools/model-tools.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"
#include "fake_transfer_script.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"
#include "tools/output_dirs/output_dirs.h"
#include "tools/script/lookups.h"

namespace transfer_test {

using common::Json;

inline constexpr const char* kScripts[] = {"rvc_inference.py", "preprocess_audio.py", "ddsp_google_inference.py",
                                           "ddsp_tflite_inference.py", "ddsp_inference.py"};

// A local date and time as a point in time (month 1 to 12).
inline std::chrono::system_clock::time_point local_time(int year, int month, int day, int hour, int minute,
                                                        int second) {
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  local.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

// The entries below a folder, relative to it, sorted (empty when it is missing).
// A stand-in's argv with its "--input" written as `source`, when what it was
// given is a link named as `source` that leads to that very file (the song
// handed over as it was opened); unchanged otherwise, so that a comparison
// with the expected command line shows the difference.
inline common::Json input_as_given(const common::Json& record, const std::filesystem::path& source) {
  common::Json argv = record["argv"];
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return argv;
  const common::Json id =
      common::Json::array({static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
  for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] != "--input") continue;
    const std::filesystem::path given = argv[i + 1].get<std::string>();
    if (record["input_file"] == id && given.filename() == source.filename() && given.is_absolute() &&
        !std::filesystem::exists(std::filesystem::symlink_status(given)))
      argv[i + 1] = source.string();
  }
  return argv;
}

inline std::vector<std::string> tree_of(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    out.push_back(std::filesystem::relative(it->path(), folder).string());
  }
  std::ranges::sort(out);
  return out;
}

class TransferTree {
 public:
  TransferTree() {
    std::filesystem::create_directories(work());
    std::filesystem::create_directories(models() / "rave" / "torchscript");
  }

  const std::filesystem::path& root() const { return home_.root(); }
  std::filesystem::path work() const { return root() / "w" / "x" / "work"; }
  std::filesystem::path models() const { return work() / "models"; }
  std::filesystem::path tools(bool dev_tree = false) const {
    return (dev_tree ? root() : work()) / "tools" / "model-tools";
  }
  std::filesystem::path mimik() const { return velmora::app::tools::mimik_output_dir(); }

  velmora::app::tools::script::LookupRoots roots() const { return {.working_dir = work(), .executable = {}}; }

  // The interpreter link and every stand-in script (plus "ddsp_tt") in a tools folder.
  void add_tools(const std::filesystem::path& tools, bool venv = true) const {
    std::filesystem::create_directories(tools / "ddsp_tt" / "configs");
    for (const char* script : kScripts) test_support::write_file(tools / script, kFakeTransferScript);
    if (venv) {
      std::filesystem::create_directories(tools / ".venv" / "bin");
      std::filesystem::create_symlink("/usr/bin/python3", tools / ".venv" / "bin" / "python");
    }
  }

  void scenario(const std::filesystem::path& tools, std::string_view script, const Json& value) const {
    scenario_text(tools, script, value.dump());
  }
  // As JSON text, for escapes the JSON writer cannot make ("\udcff": a byte that is not UTF-8).
  void scenario_text(const std::filesystem::path& tools, std::string_view script, std::string_view text) const {
    test_support::write_file(tools / (std::string(script) + ".scenario.json"), text);
  }

  // What each run of `script` recorded, in no particular order.
  std::vector<Json> records(const std::filesystem::path& tools, std::string_view script) const {
    std::vector<Json> out;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(tools / "records", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with(std::string(script) + "-") && name.ends_with(".json")) {
        out.push_back(Json::parse(test_support::read_file(it->path())));
      }
    }
    return out;
  }

  // A small source file (its bytes are what the stand-ins copy along).
  std::filesystem::path source(const std::filesystem::path& relative, std::string_view bytes = "RIFF-source") const {
    const std::filesystem::path path = root() / "sources" / relative;
    test_support::write_file(path, bytes);
    return path;
  }

 private:
  test_support::TempHome home_;
};

}  // namespace transfer_test

#pragma once
// Where the interpreter, the separation scripts and the model folders are
// found. Candidates are tried in order; a candidate exists when its file
// status can be read (links followed). Relative candidates are taken against
// the working folder; every answer is an absolute path (a relative name
// starting with "-" would read as an option on a script's command line).
//
// Places, in order: the development tree "../../../", the working folder,
// then the resources folder beside the program: "../share/velmora" next to
// the executable's folder (the installed layout: bin/velmora and
// share/velmora/).
//
// Model folders whose names the scripts leave to us:
// - the BS-RoFormer SW configuration: models/bs-roformer/bs-roformer-sw
// - the vocals Mel-RoFormer model: models/mel-roformer/vocals
// - the drum-separation MDX23C model: models/drumsep/mdx23c

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/result.h"

namespace velmora::app::tools::script {

inline constexpr std::string_view kBsRoformerSwFolder = "bs-roformer-sw";
inline constexpr std::string_view kVocalsMelRoformerFolder = "vocals";
inline constexpr std::string_view kDrumsepMdx23cFolder = "mdx23c";
inline constexpr std::string_view kResourcesFromExecutable = "../share/velmora";

// Where relative places are taken from.
struct LookupRoots {
  std::filesystem::path working_dir;                // absolute
  std::optional<std::filesystem::path> executable;  // the running program; none when it cannot be read

  // This process: its working folder and /proc/self/exe.
  static LookupRoots of_process();
};

// True when the file status of `path` (against the working folder) can be read.
bool exists_at(const LookupRoots& roots, const std::filesystem::path& path);
// The first existing candidate, as an absolute path.
std::optional<std::filesystem::path> first_existing(const LookupRoots& roots,
                                                    std::initializer_list<std::filesystem::path> candidates);

// The executable's folder joined with "../share/velmora", canonical; none
// when the executable is unknown, has no folder, or the folder does not exist.
std::optional<std::filesystem::path> find_resources_dir(const LookupRoots& roots);

// The tools' own interpreter: "../../../tools/model-tools/.venv/bin/python",
// then "tools/model-tools/.venv/bin/python"; else "Proteus runtime not found".
common::Result<std::filesystem::path> find_tools_python(const LookupRoots& roots);

// "bsroformer_inference.py" in "../../../tools/model-tools", "tools/model-tools"
// or the resources folder; else "bsroformer_inference.py not found".
common::Result<std::filesystem::path> find_bsroformer_script(const LookupRoots& roots);

// The same places for "marlwind_inference.py"; else "marlwind_inference.py not found".
common::Result<std::filesystem::path> find_marlwind_script(const LookupRoots& roots);

// The BS-RoFormer model configuration folder: "../../../models/bs-roformer/"
// and "models/bs-roformer/" joined with kBsRoformerSwFolder, then the
// resources folder itself; else "Model config not found for Tessel Core".
common::Result<std::filesystem::path> find_model_config_dir(const LookupRoots& roots);

// The path as an absolute one (a relative path that cannot be made absolute
// keeps a leading "./", so that it never reads as an option).
std::filesystem::path absolute_path(const std::filesystem::path& path);

// The first executable file called `name` in the folders of PATH.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

// folder / "{stem}.wav" when that file exists.
std::optional<std::filesystem::path> stem_wav_path(const std::filesystem::path& folder, std::string_view stem);

}  // namespace velmora::app::tools::script

#pragma once
// The result record a separation script prints after "RESULT:":
// {"stems": [{"stemType", "label", "path", "sizeMb"}, ...], "outputDir",
// "durationMs", "modelUsed"}. Every key is required, other keys are ignored,
// a key given twice is an error, and the record (or a stem) may also come as
// an array of its values in that order. Written back with the keys in that
// order.
//
// One shape, one type per script, so that reading errors name the script's
// own record ("invalid type: string \"x\", expected struct MarlwindResult").

#include <cstdint>
#include <string>
#include <vector>

#include "common/json_record.h"

namespace velmora::app::tools::script {

template <class Tag>
struct ScriptStem {
  std::string stem_type;  // "vocals"
  std::string label;      // "Vocals"
  std::string path;       // the stem's audio file
  double size_mb = 0.0;   // bytes / 1024 / 1024
  bool operator==(const ScriptStem&) const = default;
};

template <class Tag>
struct ScriptResult {
  std::vector<ScriptStem<Tag>> stems;
  std::string output_dir;
  std::uint64_t duration_ms = 0;  // the runner's own measurement replaces the script's
  std::string model_used;
  bool operator==(const ScriptResult&) const = default;
};

struct TesselCoreProteusTag {
  static constexpr const char* kResult = "TesselCoreProteusResult";
  static constexpr const char* kStem = "TesselCoreProteusStem";
};
struct MarlwindTag {
  static constexpr const char* kResult = "MarlwindResult";
  static constexpr const char* kStem = "MarlwindStem";
};
struct EnsembleTag {
  static constexpr const char* kResult = "EnsembleResult";
  static constexpr const char* kStem = "EnsembleStem";
};

using TesselCoreProteusResult = ScriptResult<TesselCoreProteusTag>;
using TesselCoreProteusStem = ScriptStem<TesselCoreProteusTag>;
using MarlwindResult = ScriptResult<MarlwindTag>;
using MarlwindStem = ScriptStem<MarlwindTag>;
using EnsembleResult = ScriptResult<EnsembleTag>;
using EnsembleStem = ScriptStem<EnsembleTag>;

}  // namespace velmora::app::tools::script

template <class Tag>
struct common::json::RecordOf<velmora::app::tools::script::ScriptStem<Tag>> {
  using Stem = velmora::app::tools::script::ScriptStem<Tag>;
  static const Record<Stem>& get() {
    static const auto record = Record<Stem>(Tag::kStem)
                                   .required("stemType", &Stem::stem_type)
                                   .required("label", &Stem::label)
                                   .required("path", &Stem::path)
                                   .required("sizeMb", &Stem::size_mb);
    return record;
  }
};

template <class Tag>
struct common::json::RecordOf<velmora::app::tools::script::ScriptResult<Tag>> {
  using Result = velmora::app::tools::script::ScriptResult<Tag>;
  static const Record<Result>& get() {
    static const auto record = Record<Result>(Tag::kResult)
                                   .required("stems", &Result::stems)
                                   .required("outputDir", &Result::output_dir)
                                   .required("durationMs", &Result::duration_ms)
                                   .required("modelUsed", &Result::model_used);
    return record;
  }
};

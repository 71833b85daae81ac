#pragma once
// The Tessel tiers a separation runs on: the one place that says what "lite"
// and "core" mean. Every step of a run reads this table: the request's check,
// the run folder's name, the warm-up of its model, the engine it runs on and
// the conversion of its stems afterwards.
//
//   const Tier* tier = find_tier(request.tier);
//   if (tier == nullptr) return fail("Unknown Tessel tier: ...");
//   folder_name += tier->folder_word;                 // "tessel-core"
//   const TierEngine* engine = tier->engine("vavu");  // what runs it

#include <array>
#include <cstdint>
#include <string_view>

namespace velmora::app::tools::separation_run {

// The stems' conversion after a run, by the conversion engine's number.
struct ConversionProfile {
  std::uint8_t number = 0;
  std::string_view name;  // as logged in the field "profile"
};

// What runs a tier on one backend.
enum class EngineWork { MarlwindScript, Alloy, TesselLite, CoreScript, TesselCore, Uru };

struct TierEngine {
  std::string_view backend_word;  // the request's backend text
  std::string_view engine;        // as logged and reported ("vavu", "proteus")
  std::string_view runtime;       // the reply's "runtime"
  std::string_view compute;       // empty: the libtorch device decides
  EngineWork work = EngineWork::TesselLite;
};

struct Tier {
  std::string_view id;            // the request's word: "lite", "core"
  std::string_view display_name;  // "Tessel Lite": shown until the model names itself
  std::string_view folder_word;   // "tessel-lite": run folders, the warm-up's task "model-tessel-lite"
  ConversionProfile conversion;   // 16-bit stems for Lite, 24-bit for Core
  std::array<TierEngine, 3> engines;

  // The engine for the request's backend text, or nullptr.
  constexpr const TierEngine* engine(std::string_view backend_word) const {
    for (const auto& e : engines) {
      if (e.backend_word == backend_word) return &e;
    }
    return nullptr;
  }
};

inline constexpr std::array<Tier, 2> kTiers{{
    {"lite",
     "Tessel Lite",
     "tessel-lite",
     {1, "TesselLiteWav16"},
     {{{"proteus", "proteus", "vibranium", "cpu", EngineWork::MarlwindScript},
       {"alloy", "vavu", "alloy", "cpu", EngineWork::Alloy},
       {"vavu", "vavu", "vibranium", "", EngineWork::TesselLite}}}},
    {"core",
     "Tessel Core",
     "tessel-core",
     {7, "TesselCoreWav24"},
     {{{"proteus", "proteus", "vibranium", "cpu", EngineWork::CoreScript},
       {"vavu", "vavu", "vibranium", "", EngineWork::TesselCore},
       {"uru", "vavu", "Uru", "cpu", EngineWork::Uru}}}},
}};

// The tier whose id is `id`, or nullptr.
constexpr const Tier* find_tier(std::string_view id) {
  for (const auto& tier : kTiers) {
    if (tier.id == id) return &tier;
  }
  return nullptr;
}

}  // namespace velmora::app::tools::separation_run

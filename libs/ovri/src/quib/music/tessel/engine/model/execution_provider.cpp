/*
 * Maps an execution provider to fixed text in two independent spellings, one in the enumerators'
 * own form and one in lower case. The two differ by more than case: CoreML becomes coreml-all in
 * the second. The returned views point at string literals, so they stay valid for the whole run.
 */
#include "ovri/quib/music/tessel/engine/model/execution_provider.h"

namespace ovri::quib::music::tessel::engine::model {

std::string_view execution_provider_name(ExecutionProvider provider) {
  switch (provider) {
    case ExecutionProvider::Auto:
      return "Auto";
    case ExecutionProvider::Cpu:
      return "Cpu";
    case ExecutionProvider::CoreML:
      return "CoreML";
    case ExecutionProvider::CoreMLGpu:
      return "CoreMLGpu";
    case ExecutionProvider::CoreMLAne:
      return "CoreMLAne";
    case ExecutionProvider::Cuda:
      return "Cuda";
  }
  // Reached by a value that matches no case, which then reads as Auto.
  return "Auto";
}

std::string_view execution_provider_text(ExecutionProvider provider) {
  switch (provider) {
    case ExecutionProvider::Auto:
      return "auto";
    case ExecutionProvider::Cpu:
      return "cpu";
    case ExecutionProvider::CoreML:
      return "coreml-all";
    case ExecutionProvider::CoreMLGpu:
      return "coreml-gpu";
    case ExecutionProvider::CoreMLAne:
      return "coreml-ane";
    case ExecutionProvider::Cuda:
      return "cuda";
  }
  return "auto";
}

}  // namespace ovri::quib::music::tessel::engine::model

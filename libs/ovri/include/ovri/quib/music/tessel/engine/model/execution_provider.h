#pragma once
// Where an ONNX session would run its network. Only the CPU exists here: every
// mode runs on the DNN module's CPU back end; the modes that name an
// accelerator log that it is absent and fall back to the CPU.

#include <string_view>

namespace ovri::quib::music::tessel::engine::model {

enum class ExecutionProvider { Auto, Cpu, CoreML, CoreMLGpu, CoreMLAne, Cuda };

// The mode's name as loading lines show it: "Auto", "Cpu", "CoreML",
// "CoreMLGpu", "CoreMLAne", "Cuda".
std::string_view execution_provider_name(ExecutionProvider provider);

// The mode's short text (the `device` field of the provider lines): "auto",
// "cpu", "coreml-all", "coreml-gpu", "coreml-ane", "cuda".
std::string_view execution_provider_text(ExecutionProvider provider);

}  // namespace ovri::quib::music::tessel::engine::model

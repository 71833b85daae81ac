#pragma once
// An ONNX network loaded into OpenCV's DNN module (CPU back end), and the run
// of one chunk through it.
//
// Before import the graph is rewritten with the ONNX library: Identity nodes
// whose input is an initializer are dropped (their users read the initializer),
// and the symbolic dimensions of the first input are pinned to the chunk shape
// the engine will feed. The network's first input takes the chunk and its
// first output is read, by name.

#include <array>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>

#include "ovri/quib/music/tessel/engine/model/chunk_tensor.h"
#include "ovri/quib/music/tessel/engine/model/execution_provider.h"
#include "ovri/quib/music/tessel/engine/separation_error.h"

namespace ovri::quib::music::tessel::engine::model {

class OnnxSession {
 public:
  struct Impl;
  explicit OnnxSession(std::unique_ptr<Impl> impl);
  ~OnnxSession();
  OnnxSession(OnnxSession&&) noexcept;
  OnnxSession& operator=(OnnxSession&&) noexcept;

  ExecutionProvider provider() const;  // the mode asked for
  std::string_view backend() const;    // where it runs: "opencv-cpu"
  const std::array<std::size_t, 4>& input_shape() const;

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Loads an ONNX model file. The intra-op thread count of the DNN module is set
// to 4 once per process. Every failure is Inference "Failed to load ONNX
// model: {reason}" (a missing file names its path). Before the DNN module sees
// the model every stored tensor is checked against its shape: weights kept in
// an external file, data shorter or longer than the shape, negative or
// oversized dimensions and unknown element types are refused, the reason
// naming the tensor ("the initializer w holds 8 bytes of data, its shape
// [1, 4, 2, 3] of FLOAT needs 96"), and so is a node that reads a name no
// graph input, initializer or earlier node provides.
SeparationResult<OnnxSession> build_onnx_session(const std::filesystem::path& model_path, ExecutionProvider provider,
                                                 const std::array<std::size_t, 4>& input_shape);

// The same from the model's bytes in memory (borrowed for the call only; the
// session keeps no copy of them and the working copies made while importing
// are wiped).
SeparationResult<OnnxSession> build_onnx_session_from_bytes(std::span<const std::byte> model,
                                                            ExecutionProvider provider,
                                                            const std::array<std::size_t, 4>& input_shape);

// Runs one chunk. One thread at a time per session (the session serialises
// callers). Errors (Inference): "Input tensor failed: {}", "Inference failed:
// {}", "Output extraction failed: {}", "Expected 4D output, got {n}D: [{shape}]",
// "Output reshape failed: {}".
SeparationResult<ChunkTensor> run_onnx_chunk(OnnxSession& session, const ChunkTensor& input);

}  // namespace ovri::quib::music::tessel::engine::model

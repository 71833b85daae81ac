#pragma once
// The loaded SCNet network behind its public handle.

#include <exception>
#include <string>

#include "ovri/quib/music/tessel/engine/scnet/scnet_network.h"
#include "quib/music/tessel/engine/scnet/model.h"

namespace ovri::quib::music::tessel::engine::scnet {

struct ScnetNetwork::Impl {
  ScnetModel model;
  at::Device device{at::kCPU};  // no GPU back end on this platform
};

// The tensor library's description of a failure, without its backtrace.
std::string torch_error_text(const std::exception& e);

}  // namespace ovri::quib::music::tessel::engine::scnet

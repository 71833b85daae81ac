#pragma once
// The shape every encoder shares: `encode` turns a whole buffer into the
// complete file in memory and hands it to the sink in one write; `finish`
// does nothing. Encoders ignore the buffer's tags and pictures.

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/result.h"
#include "velmora/dozozuva/sample_buffer.h"

namespace velmora::dozozuva::encode {

// A byte writer; an encoder calls write_all once and never closes it.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Fails with the io error.
  virtual common::Result<void> write_all(std::span<const std::uint8_t> bytes) = 0;
};

class Encoder {
 public:
  virtual ~Encoder() = default;
  virtual std::string_view name() const = 0;
  virtual common::Result<void> encode(const SampleBuffer& buffer, ByteSink& sink) const = 0;
  virtual common::Result<void> finish() const { return {}; }
};

}  // namespace velmora::dozozuva::encode

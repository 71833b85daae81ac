#pragma once
// Scratch memory of a kernel: floats that every use writes before it reads
// them, so they are not zero-filled.

#include <cstddef>
#include <memory>

namespace ovri::quib::music::tessel::engine::cpu {

class Scratch {
 public:
  // At least n floats, their values unspecified; earlier contents are lost
  // when the buffer grows.
  float* get(std::size_t n) {
    if (n > size_) {
      data_.reset(new float[n]);
      size_ = n;
    }
    return data_.get();
  }

 private:
  std::unique_ptr<float[]> data_;
  std::size_t size_ = 0;
};

}  // namespace ovri::quib::music::tessel::engine::cpu

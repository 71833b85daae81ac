/*
 * Keeps bytes in one growable heap block that is overwritten with zeros before it is freed. Growth
 * copies the content to a new block and releases the old one, so a pointer from extend is valid
 * only until the buffer grows again. Shortening with truncate clears the part cut off.
 */
#include "ovri/quib_vespat/secure_buffer.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace ovri::quib_vespat {

SecureBuffer::SecureBuffer(std::size_t capacity) { reserve(capacity); }

SecureBuffer::~SecureBuffer() { release(); }

SecureBuffer::SecureBuffer(SecureBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecureBuffer& SecureBuffer::operator=(SecureBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void SecureBuffer::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  auto* fresh = new std::uint8_t[capacity];
  if (size_ > 0) std::memcpy(fresh, data_, size_);
  // release() sets size_ to 0 through wipe(), so the size is saved first.
  const std::size_t size = size_;
  release();
  data_ = fresh;
  size_ = size;
  capacity_ = capacity;
}

std::uint8_t* SecureBuffer::extend(std::size_t n) {
  if (capacity_ - size_ < n) {
    std::size_t wanted = size_ + n;
    // Doubling keeps repeated appends cheap: with size 100, capacity 128 and n 40, wanted is 140
    // and the new capacity 256.
    reserve(std::max(wanted, capacity_ * 2));
  }
  std::uint8_t* tail = data_ + size_;
  size_ += n;
  return tail;
}

void SecureBuffer::truncate(std::size_t n) {
  if (n >= size_) return;
  sodium_memzero(data_ + n, size_ - n);
  size_ = n;
}

void SecureBuffer::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  std::memcpy(extend(bytes.size()), bytes.data(), bytes.size());
}

void SecureBuffer::wipe() {
  // Clears the full capacity, not just size_ bytes, and keeps the block for reuse.
  if (data_ != nullptr) sodium_memzero(data_, capacity_);
  size_ = 0;
}

void SecureBuffer::release() {
  wipe();
  delete[] data_;
  data_ = nullptr;
  capacity_ = 0;
}

void zeroize_bytes(SecureBuffer& buffer) { buffer.wipe(); }

}  // namespace ovri::quib_vespat

#pragma once
// A byte buffer for plaintext secrets (decrypted model weights, keys): it
// never reallocates behind the caller's back, and every byte it ever owned is
// overwritten with zeros before the memory goes back to the allocator.

#include <cstddef>
#include <cstdint>
#include <span>

namespace ovri::quib_vespat {

class SecureBuffer {
 public:
  SecureBuffer() = default;
  // An empty buffer with room for `capacity` bytes.
  explicit SecureBuffer(std::size_t capacity);
  ~SecureBuffer();

  SecureBuffer(SecureBuffer&& other) noexcept;
  SecureBuffer& operator=(SecureBuffer&& other) noexcept;
  SecureBuffer(const SecureBuffer&) = delete;
  SecureBuffer& operator=(const SecureBuffer&) = delete;

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

  // Makes room for at least `capacity` bytes. A larger block replaces the old
  // one, which is wiped first.
  void reserve(std::size_t capacity);
  // Lengthens the buffer by `n` bytes (reserving as needed) and answers where
  // the new bytes start; the caller fills them.
  std::uint8_t* extend(std::size_t n);
  // Shortens the buffer to `n` bytes, wiping what falls off.
  void truncate(std::size_t n);
  void append(std::span<const std::uint8_t> bytes);

  // Overwrites the whole capacity with zeros and sets the length to 0; the
  // allocation stays.
  void wipe();

 private:
  void release();

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Overwrites every byte of the buffer's storage (its whole capacity, not only
// its length) with zeros and sets its length to 0.
void zeroize_bytes(SecureBuffer& buffer);

}  // namespace ovri::quib_vespat

#pragma once
// UUIDs (RFC 9562): random ones (version 4) and time-ordered ones (version 7),
// in the lower-case hyphenated 36-character text form.
//
// Version 7 ids made by one process strictly increase: the 48-bit Unix time in
// milliseconds comes first, then a 12-bit counter (`rand_a`) that starts at a
// random value below 2048 in each new millisecond and counts up within it;
// when it runs out, or the clock steps back, the time field moves on from the
// last id instead of following the clock back. The other 62 bits are random.

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace common {

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  Uuid() = default;  // the nil UUID
  explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  static Uuid v4();
  static Uuid v7();
  // A version 7 id as if the clock read `clock_ms` (Unix milliseconds); the
  // same ordering rules apply. `v7()` is this with the system clock.
  static Uuid v7_at(std::uint64_t clock_ms);

  // Reads "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (hexadecimal digits in either case).
  static Result<Uuid> parse(std::string_view text);
  static bool is_valid(std::string_view text) { return parse(text).has_value(); }

  // "0190a4c2-7b1e-7c3d-9f00-0123456789ab"
  std::string to_string() const;
  // The 32 hexadecimal digits without hyphens.
  std::string to_simple_string() const;

  const Bytes& bytes() const { return bytes_; }
  int version() const { return bytes_[6] >> 4; }
  // The two variant bits (0b10 for RFC 9562 UUIDs).
  int variant_bits() const { return bytes_[8] >> 6; }
  // Version 7: the Unix time in milliseconds of the first 48 bits.
  std::uint64_t unix_ms() const;
  bool is_nil() const { return bytes_ == Bytes{}; }

  auto operator<=>(const Uuid&) const = default;

 private:
  Bytes bytes_{};
};

// Shorthands for the text forms the application stores.
inline std::string new_uuid_v4() { return Uuid::v4().to_string(); }
inline std::string new_uuid_v7() { return Uuid::v7().to_string(); }

}  // namespace common

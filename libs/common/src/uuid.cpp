/*
 * Makes, parses and prints UUIDs. Version 4 ids are random apart from their fixed bits. Version 7
 * ids start with a millisecond time and a counter kept in one state for the whole process, so that
 * ids made in the same millisecond, or after the clock went back, still sort in the order they
 * were made. Both kinds draw on random_bytes(), which ends the process if the kernel gives no
 * randomness.
 */
#include "common/uuid.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace common {

namespace {

// Reads from /dev/urandom when getrandom is missing (very old kernels).
bool read_urandom(void* out, std::size_t size) {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  auto* p = static_cast<unsigned char*>(out);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    // An early end or an error leaves `done` short, which the caller sees as failure.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return done == size;
}

// Fills `out` from the kernel's random source. Without one no id can be made
// safely, so the process stops rather than hand out guessable ids.
void random_bytes(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  std::size_t done = 0;
  while (done < size) {
    // May deliver fewer bytes than asked, so the loop continues behind those already filled.
    ssize_t n = ::getrandom(p + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOSYS && read_urandom(p + done, size - done)) return;
      std::fputs("velmora: no random source for UUIDs\n", stderr);
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

std::uint64_t now_unix_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  // A clock set before 1970 counts as 0 instead of wrapping to a huge time.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The time field of a version 7 id is six bytes wide.
constexpr std::uint64_t kMaxUnixMs = (std::uint64_t{1} << 48) - 1;

// The time field and counter of the last version 7 id of this process.
struct V7State {
  // Guards both fields below, which have to change together.
  std::mutex mutex;
  std::uint64_t unix_ms = 0;
  std::uint16_t counter = 0;  // 12 bits
};

V7State& v7_state() {
  static V7State state;
  return state;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Uuid Uuid::v4() {
  Bytes b;
  random_bytes(b.data(), b.size());
  // The high half of byte 6 is the version and the top two bits of byte 8 are the variant: 0xAB
  // becomes 0x4B, and 0xFF becomes 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return Uuid(b);
}

Uuid Uuid::v7() { return v7_at(now_unix_ms()); }

Uuid Uuid::v7_at(std::uint64_t clock_ms) {
  // 2 bytes seed the counter of a new millisecond, 8 fill rand_b.
  std::array<std::uint8_t, 10> random;
  random_bytes(random.data(), random.size());
  // Eleven of the counter's twelve bits, so a new millisecond starts at 2047 at most and has room
  // for at least 2048 more ids before it must borrow.
  const auto seed = static_cast<std::uint16_t>(((random[0] << 8) | random[1]) & 0x07FF);

  std::uint64_t ms;
  std::uint16_t counter;
  {
    auto& state = v7_state();
    std::lock_guard lock(state.mutex);
    // Clamped so that a larger clock value cannot lose its high bits when it is cut to six bytes.
    const std::uint64_t now = std::min(clock_ms, kMaxUnixMs);
    if (now > state.unix_ms) {
      state.unix_ms = now;
      state.counter = seed;
    } else if (state.counter < 0x0FFF) {
      // Same millisecond, or the clock went back: count on from the last id.
      ++state.counter;
    } else {
      // Counter used up: borrow the next millisecond.
      ++state.unix_ms;
      state.counter = seed;
    }
    // Copied under the lock, since another thread may advance the state before the bytes are
    // built.
    ms = state.unix_ms;
    counter = state.counter;
  }

  Bytes b;
  // Highest byte first, so comparing ids byte by byte, or as text, compares their times.
  for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(ms >> (8 * (5 - i)));
  // The counter's top four bits share byte 6 with the version: 0x7A3 gives 0x77 and then 0xA3.
  b[6] = static_cast<std::uint8_t>(0x70 | (counter >> 8));
  b[7] = static_cast<std::uint8_t>(counter & 0xFF);
  for (int i = 0; i < 8; ++i) b[8 + i] = random[2 + i];
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return Uuid(b);
}

// Takes only the 36-character form with hyphens, in either letter case, and does not check version
// or variant.
Result<Uuid> Uuid::parse(std::string_view text) {
  auto invalid = [&] { return fail(fmt::format("invalid UUID `{}`", text), "invalid_uuid"); };
  if (text.size() != 36) return invalid();
  Bytes b{};
  std::size_t byte = 0;
  for (std::size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return invalid();
      ++i;
      continue;
    }
    const int hi = hex_value(text[i]);
    // The groups between hyphens have even lengths, so a pair never straddles one and i + 1 is at
    // most 35.
    const int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return invalid();
    b[byte++] = static_cast<std::uint8_t>((hi << 4) | lo);
    i += 2;
  }
  return Uuid(b);
}

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the groups 8-4-4-4-12.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes_[i] >> 4];
    out += kHex[bytes_[i] & 0x0F];
  }
  return out;
}

std::string Uuid::to_simple_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (auto v : bytes_) {
    out += kHex[v >> 4];
    out += kHex[v & 0x0F];
  }
  return out;
}

// Reverses the byte order used in v7_at(). The result is a time only for version 7 ids; for
// version 4 it is random bits.
std::uint64_t Uuid::unix_ms() const {
  std::uint64_t ms = 0;
  for (int i = 0; i < 6; ++i) ms = (ms << 8) | bytes_[i];
  return ms;
}

}  // namespace common

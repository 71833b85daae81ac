/*
 * Each builder returns a plain byte vector, so a file is put together from the inside out: the
 * chunk builders make whole chunks with their own tag and length, and riff joins them behind the
 * file header. Sizes and rates are derived unless the caller overrides them, which lets a test
 * declare values that disagree with the bytes that follow.
 */
#pragma once
// Crafts WAV files byte by byte for the WAV reader's tests (written with
// test_support::write_file).

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace test_support::wav {

// Any negative value in a signed field asks for the derived one, while 0 is written as 0.
struct FmtFields {
  std::uint16_t tag = 1;
  std::uint16_t channels = 2;
  std::uint32_t rate = 44100;
  std::uint16_t bits = 16;
  std::int64_t block_align = -1;    // -1: channels * bits / 8
  std::int64_t byte_rate = -1;      // -1: block_align * rate
  std::vector<std::uint8_t> extra;  // bytes after the 16 standard ones
  std::int64_t chunk_len = -1;      // -1: 16 + extra
};

// Appends the low `bytes` bytes of `v`, lowest first, and drops higher ones: 44100 in 4 bytes
// gives 44 AC 00 00.
inline void put(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// `tag` must have at least four readable characters.
inline void put_tag(std::vector<std::uint8_t>& out, const char* tag) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(tag[i]));
}

inline std::vector<std::uint8_t> fmt_chunk(const FmtFields& f) {
  std::vector<std::uint8_t> out;
  const auto block = f.block_align >= 0 ? f.block_align : f.channels * f.bits / 8;
  // Follows an overridden block_align too; the defaults give 2 * 16 / 8 = 4 and 4 * 44100 =
  // 176400.
  const auto rate = f.byte_rate >= 0 ? f.byte_rate : block * f.rate;
  put_tag(out, "fmt ");
  // An override changes only the declared length; all of `extra` is still written.
  put(out, f.chunk_len >= 0 ? static_cast<std::uint64_t>(f.chunk_len) : 16 + f.extra.size(), 4);
  put(out, f.tag, 2);
  put(out, f.channels, 2);
  put(out, f.rate, 4);
  put(out, static_cast<std::uint64_t>(rate), 4);
  put(out, static_cast<std::uint64_t>(block), 2);
  put(out, f.bits, 2);
  out.insert(out.end(), f.extra.begin(), f.extra.end());
  return out;
}

// RIFF/WAVE with the given chunks in order.
inline std::vector<std::uint8_t> riff(const std::vector<std::vector<std::uint8_t>>& chunks) {
  std::vector<std::uint8_t> body;
  for (const auto& c : chunks) body.insert(body.end(), c.begin(), c.end());
  std::vector<std::uint8_t> out;
  put_tag(out, "RIFF");
  // The size counts the WAVE tag but not the eight bytes before it.
  put(out, 4 + body.size(), 4);
  put_tag(out, "WAVE");
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A `len` of 0 or more replaces only the declared length, so it can promise more or less than
// `data` holds.
inline std::vector<std::uint8_t> data_chunk(const std::vector<std::uint8_t>& data, std::int64_t len = -1) {
  std::vector<std::uint8_t> out;
  put_tag(out, "data");
  put(out, len >= 0 ? static_cast<std::uint64_t>(len) : data.size(), 4);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// WAVE_FORMAT_EXTENSIBLE tail: cbSize, valid bits, channel mask, sub-format.
inline std::vector<std::uint8_t> extensible(std::uint16_t cb_size, std::uint16_t valid_bits, bool is_float) {
  // The tail is 24 bytes whatever `cb_size` says; as FmtFields::extra it makes the derived chunk
  // length 40.
  std::vector<std::uint8_t> out;
  put(out, cb_size, 2);
  put(out, valid_bits, 2);
  put(out, 3, 4);
  const std::uint8_t guid[16] = {
      static_cast<std::uint8_t>(is_float ? 3 : 1), 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
  out.insert(out.end(), guid, guid + 16);
  return out;
}

}  // namespace test_support::wav

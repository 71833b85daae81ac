/*
 * Turns a recipe into a header, an optional name and a run of sealed records, in that order.
 * build_quib writes the header fields as given, without checking them, and takes the records from
 * seal_records, so a test can spoil one field and keep the rest valid.
 */
#pragma once
// Builds `.quib` container bytes for tests, including malformed ones.

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "ovri/quib_vespat/container.h"
#include "quib_vespat/aead.h"

namespace ovri::quib_vespat::testing {

using Bytes = std::vector<std::uint8_t>;

struct QuibRecipe {
  std::array<char, 4> magic = {'Q', 'U', 'I', 'B'};
  std::uint16_t version = 2;
  std::uint8_t flags = 1;
  std::uint8_t model_type = 1;
  std::string name;                       // written at 64 (version >= 2 reads it)
  std::optional<std::uint16_t> name_len;  // default: name.size()
  std::array<std::uint8_t, 24> nonce = {};
  std::array<std::uint8_t, 32> key = {};
  Bytes plain;                // model bytes, cut into 1 MiB records
  bool empty_record = false;  // with empty `plain`: one record holding only a tag
};

inline Bytes seal_records(const QuibRecipe& s) {
  Bytes out;
  std::size_t index = 0;
  auto seal = [&](std::size_t offset, std::size_t len) {
    std::array<std::uint8_t, 8> ad{};
    // The associated data is the record's index as eight bytes, lowest first: index 258 gives 2, 1
    // and six zeros. This ties a record to its place.
    for (int b = 0; b < 8; ++b) ad[b] = static_cast<std::uint8_t>(index >> (8 * b));
    std::size_t at = out.size();
    out.resize(at + len + kTagSize);
    // The output has been resized before these pointers are taken, since growing it may move the
    // bytes. The tag follows its ciphertext directly.
    aead::encrypt({out.data() + at, len}, std::span<std::uint8_t, 16>(out.data() + at + len, 16),
                  {s.plain.data() + offset, len}, ad, s.nonce, s.key);
    ++index;
  };
  if (s.plain.empty() && s.empty_record) seal(0, 0);
  for (std::size_t off = 0; off < s.plain.size(); off += kRecordPlainSize)
    seal(off, std::min(kRecordPlainSize, s.plain.size() - off));
  return out;
}

inline Bytes build_quib(const QuibRecipe& s) {
  Bytes out(kHeaderSize, 0);
  std::copy(s.magic.begin(), s.magic.end(), out.begin());
  out[4] = static_cast<std::uint8_t>(s.version & 0xFF);
  out[5] = static_cast<std::uint8_t>(s.version >> 8);
  out[6] = s.flags;
  std::copy(s.nonce.begin(), s.nonce.end(), out.begin() + 8);
  out[32] = s.model_type;
  // A given length goes into the header even if it disagrees with the name; the bytes written
  // below follow the real name.
  const std::uint16_t len = s.name_len.value_or(static_cast<std::uint16_t>(s.name.size()));
  out[33] = static_cast<std::uint8_t>(len & 0xFF);
  out[34] = static_cast<std::uint8_t>(len >> 8);
  const Bytes records = seal_records(s);
  out.resize(kHeaderSize + s.name.size() + records.size());
  if (!s.name.empty()) std::memcpy(out.data() + kHeaderSize, s.name.data(), s.name.size());
  if (!records.empty()) std::memcpy(out.data() + kHeaderSize + s.name.size(), records.data(), records.size());
  return out;
}

}  // namespace ovri::quib_vespat::testing

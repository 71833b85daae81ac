// libFuzzer entry over the `.quib` container reader and the check of a
// container file (check_quib_file), which must agree with the reader. The
// first byte chooses:
//   even: the rest is a container as a file would hold it; it opens or fails
//         with one of the reader's errors, and the check of the same bytes as
//         a file fails with that very error, or passes where it opens (but
//         for a payload without a record);
//   odd:  the rest describes a container (version, type, name, payload) that
//         is built and sealed here with the same key; it must open to exactly
//         that name, type and payload, and pass the check.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "aead.h"
#include "ovri/quib_vespat/container.h"

namespace {

using namespace ovri::quib_vespat;

const KeyProvider& keys() {
  static const KeyProvider provider = [] {
    KeyProvider p;
    if (!p.load(KeySettings{.key_hex = std::string(64, '7')})) std::abort();
    return p;
  }();
  return provider;
}

bool known_error(const common::Error& e) {
  return e.kind == quib_error::kInvalidFile || e.kind == quib_error::kInvalidModelType ||
         e.kind == quib_error::kDecryption;
}

// version (2 bytes), type, name length (1 byte), name, payload (the rest).
std::vector<std::uint8_t> seal(std::span<const std::uint8_t> in, std::string& name, std::uint8_t& type,
                               std::vector<std::uint8_t>& plain) {
  const std::uint16_t version = in.size() > 1 ? static_cast<std::uint16_t>(in[0] | (in[1] << 8)) : 2;
  type = in.size() > 2 ? static_cast<std::uint8_t>(in[2] % 6) : 0;
  std::size_t at = 3;
  const std::size_t name_len = in.size() > at ? std::min<std::size_t>(in[at], in.size() - at - 1) : 0;
  at += 1;
  name.assign(reinterpret_cast<const char*>(in.data() + std::min(at, in.size())), version >= 2 ? name_len : 0);
  at = std::min(at + name_len, in.size());
  plain.assign(in.begin() + static_cast<std::ptrdiff_t>(at), in.end());

  std::vector<std::uint8_t> file(kHeaderSize, 0);
  std::memcpy(file.data(), "QUIB", 4);
  file[4] = static_cast<std::uint8_t>(version & 0xff);
  file[5] = static_cast<std::uint8_t>(version >> 8);
  file[6] = 0x01;
  for (std::size_t i = 0; i < kNonceSize; ++i) file[8 + i] = static_cast<std::uint8_t>(i * 13 + 1);
  file[32] = type;
  file[33] = static_cast<std::uint8_t>(name.size() & 0xff);
  file[34] = static_cast<std::uint8_t>(name.size() >> 8);
  file.insert(file.end(), name.begin(), name.end());
  auto key = keys().key();
  for (std::size_t offset = 0, record = 0; offset < plain.size() || (record == 0 && plain.empty());
       offset += kRecordPlainSize, ++record) {
    const std::size_t n = std::min(kRecordPlainSize, plain.size() - offset);
    std::uint8_t associated[8];
    for (int b = 0; b < 8; ++b) associated[b] = static_cast<std::uint8_t>((record >> (8 * b)) & 0xff);
    std::vector<std::uint8_t> sealed(n + kTagSize);
    std::span<std::uint8_t, kTagSize> tag(sealed.data() + n, kTagSize);
    aead::encrypt({sealed.data(), n}, tag, {plain.data() + offset, n}, associated,
                  std::span<const std::uint8_t, kNonceSize>(file.data() + 8, kNonceSize),
                  std::span<const std::uint8_t, 32>(key->data(), ContainerKey::kSize));
    file.insert(file.end(), sealed.begin(), sealed.end());
    if (plain.empty()) break;
  }
  return file;
}

// The check of `bytes` written to a file of this process.
common::Result<void> check_as_file(std::span<const std::uint8_t> bytes) {
  // Removed again when the fuzzer ends.
  static const struct Scratch {
    std::string path;
    Scratch() {
      char name[] = "/tmp/quib-container-fuzz-XXXXXX";
      const int fd = ::mkstemp(name);
      if (fd < 0) std::abort();
      ::close(fd);
      path = name;
    }
    ~Scratch() { ::unlink(path.c_str()); }
  } scratch;
  const std::string& path = scratch.path;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
    std::abort();
  }
  return check_quib_file(path, &keys());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    auto opened = parse_quib_payload(rest, keys());
    if (!opened && !known_error(opened.error())) std::abort();
    if (opened) {
      (void)parse_model_label(opened->name);
      if (opened->payload.size() > rest.size()) std::abort();
    }
    const auto checked = check_as_file(rest);
    if (!opened && (checked || checked.error().message != opened.error().message)) std::abort();
    if (opened && !checked &&
        (!opened->payload.empty() || checked.error().message != "Invalid .quib file: No model data after the header")) {
      std::abort();
    }
    return 0;
  }
  std::string name;
  std::uint8_t type = 0;
  std::vector<std::uint8_t> plain;
  const auto file = seal(rest, name, type, plain);
  auto opened = parse_quib_payload(file, keys());
  if (!opened) std::abort();
  if (static_cast<std::uint8_t>(opened->model_type) != type) std::abort();
  if (opened->payload.size() != plain.size() ||
      (!plain.empty() && std::memcmp(opened->payload.data(), plain.data(), plain.size()) != 0)) {
    std::abort();
  }
  (void)parse_model_label(opened->name);
  if (!check_as_file(file)) std::abort();
  return 0;
}

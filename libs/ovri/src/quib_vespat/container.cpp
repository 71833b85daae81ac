/*
 * Reads encrypted .quib containers: a fixed header, an optional name, then records that each end
 * in an authentication tag. parse_quib_payload decrypts the records into one buffer, while
 * check_quib_file reads them from disk one at a time and verifies tags without decrypting. Both go
 * through read_layout for the header checks and record_label for the associated data, so they
 * agree on what a well-formed record is. The key is asked for after the header has passed.
 */
#include "ovri/quib_vespat/container.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "aead.h"
#include "common/cancelled.h"
#include "common/log.h"
#include "common/read_file.h"
#include "common/regular_file.h"
#include "common/text.h"
#include "common/utf8.h"

namespace ovri::quib_vespat {

namespace {
constexpr std::string_view kTarget = "ovri::quib_vespat";
// libsodium reports a failed tag check without words of its own.
constexpr std::string_view kAeadError = "authentication failed";

common::Error io_error(std::string_view system_text) {
  return common::Error{std::string(quib_error::kIo), fmt::format("IO error: {}", system_text)};
}
common::Error invalid_file(std::string_view text) {
  return common::Error{std::string(quib_error::kInvalidFile), fmt::format("Invalid .quib file: {}", text)};
}
common::Error decryption(std::string_view text) {
  return common::Error{std::string(quib_error::kDecryption), fmt::format("Decryption failed: {}", text)};
}

double mib(std::size_t bytes) { return static_cast<double>(bytes) / 1024.0 / 1024.0; }

// Little-endian whatever the host's byte order: the bytes 0x22 0x01 give 0x0122, or 290. Going
// byte by byte also avoids an unaligned read.
std::uint16_t read_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// Where a container's parts lie, as its header gives them.
struct Layout {
  std::size_t name_size = 0;        // 0 without a name (and below version 2)
  std::uint64_t payload_start = 0;  // after the header and the name
};

// The header's checks in the reader's order, given the file's first bytes
// (the whole header when the file has one) and the file's size.
common::Result<Layout> read_layout(std::span<const std::uint8_t> first, std::uint64_t file_size) {
  // The size comes first because the reads below use fixed offsets into the header. The order of
  // the checks decides which error a file with several faults reports.
  if (file_size < kHeaderSize || first.size() < kHeaderSize) {
    return common::fail(invalid_file("File too small for header"));
  }
  if (std::memcmp(first.data(), "QUIB", 4) != 0) {
    std::array<int, 4> found{first[0], first[1], first[2], first[3]};
    return common::fail(invalid_file(fmt::format("Bad magic: expected QUIB, got [{}]", fmt::join(found, ", "))));
  }
  // Offsets used in the header: magic at 0, version at 4, flags at 6, nonce at 8 to 31, model type
  // at 32 and, from version 2, the name's length at 33.
  const std::uint16_t version = read_u16(first.data() + 4);
  const std::uint8_t flags = first[6];
  const std::uint8_t type_byte = first[32];
  // Keeps the later cast to QuibModelType to the values 0 to 5.
  if (type_byte >= 6)
    return common::fail(
        common::Error{std::string(quib_error::kInvalidModelType), fmt::format("Invalid model type: {}", type_byte)});
  if ((flags & 0x01) == 0) return common::fail(invalid_file("Encryption flag not set"));
  Layout layout;
  if (version >= 2) {
    layout.name_size = read_u16(first.data() + 33);
    // A declared name that runs past the end of the file is refused rather
    // than read beyond the data.
    if (file_size - kHeaderSize < layout.name_size) return common::fail(invalid_file("Name extends past end of file"));
  }
  layout.payload_start = kHeaderSize + layout.name_size;
  return layout;
}

// The associated data of record `index`: its index, 8 bytes little-endian.
std::array<std::uint8_t, 8> record_label(std::size_t index) {
  // Index 258 becomes 02 01 followed by six zero bytes. The tag covers this label, so a record
  // read at another position does not match its tag.
  std::array<std::uint8_t, 8> associated{};
  for (int b = 0; b < 8; ++b) associated[b] = static_cast<std::uint8_t>((index >> (8 * b)) & 0xFF);
  return associated;
}

common::Error record_failed(std::size_t index) {
  return decryption(fmt::format("Chunk {} failed: {}", index, kAeadError));
}

// Reads exactly `out.size()` bytes at `offset`; false with errno set when
// the file ends first or a read fails.
bool read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  // pread may return fewer bytes than asked, so the loop continues from what has arrived. An
  // interrupted call is retried, and an empty `out` succeeds without a read.
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;  // the file shrank under the check
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string_view architecture_name(QuibModelType type) {
  switch (type) {
    case QuibModelType::MelBandRoformer:
      return "mel_band_roformer";
    case QuibModelType::BsRoformer:
      return "bs_roformer";
    case QuibModelType::Scnet:
      return "scnet";
    case QuibModelType::Mdx23c:
      return "mdx23c";
    case QuibModelType::Bandit:
      return "bandit";
    case QuibModelType::BsMamba2:
      return "bs_mamba2";
  }
  return "unknown";
}

// Holds the whole encrypted file in memory while it is parsed.
common::Result<QuibPayload> load_quib_payload(const std::filesystem::path& path, const KeyProvider& keys) {
  auto file = common::read_file_bytes(path);
  if (!file) return common::fail(io_error(file.error().message));
  common::log::debug(kTarget, "loading model payload",
                     {common::log::field("path", path.string()), common::log::field("size_mb", mib(file->size()))});
  std::string payload_label = path.filename().string();
  // The label goes to the log, so a file name that is empty or not valid UTF-8 is replaced.
  if (payload_label.empty() || !common::is_valid_utf8(payload_label)) payload_label = "model";
  return parse_quib_payload(*file, keys, payload_label);
}

// Returns the whole plaintext or an error, never a part of it. With nothing after the header and
// name, the loop does not run and the payload is empty.
common::Result<QuibPayload> parse_quib_payload(std::span<const std::uint8_t> bytes, const KeyProvider& keys,
                                               std::string_view label) {
  common::log::info(kTarget, "loading model payload", {common::log::field("payload", label)});

  auto layout = read_layout(bytes, bytes.size());
  if (!layout) return common::fail(layout.error());
  std::optional<std::string> name;
  if (layout->name_size > 0) {
    std::string_view text(reinterpret_cast<const char*>(bytes.data() + kHeaderSize), layout->name_size);
    // A name that is not valid UTF-8 is dropped without an error; payload_start still skips its
    // bytes.
    if (common::is_valid_utf8(text)) {
      name = std::string(text);
      common::log::info(kTarget, *name);
    }
  }
  const std::uint8_t type_byte = bytes[32];
  const std::size_t payload_start = static_cast<std::size_t>(layout->payload_start);

  auto key = keys.key();
  if (!key) return common::fail(decryption(key.error().message));

  // The nonce lies inside the header, whose length read_layout has checked.
  std::span<const std::uint8_t, kNonceSize> nonce(bytes.data() + 8, kNonceSize);
  std::span<const std::uint8_t> payload(bytes.data() + payload_start, bytes.size() - payload_start);
  // A view into `key`, which must therefore outlive the loop.
  std::span<const std::uint8_t, 32> key_bytes(key->data(), ContainerKey::kSize);

  QuibPayload result;
  result.model_type = static_cast<QuibModelType>(type_byte);
  result.name = std::move(name);
  // The payload size still counts the tags, so it is an upper bound for the plaintext: three
  // records of 16-byte tags need 48 bytes less.
  result.payload.reserve(payload.size());

  std::size_t chunks = 0;
  for (std::size_t offset = 0; offset < payload.size(); offset += kRecordSize, ++chunks) {
    auto record = payload.subspan(offset, std::min(kRecordSize, payload.size() - offset));
    const auto associated = record_label(chunks);
    // Tested before the subtraction, which would wrap for a record shorter than its tag. A record
    // of exactly the tag's size is valid and holds no plaintext.
    bool ok = record.size() >= kTagSize;
    if (ok) {
      const std::size_t plain = record.size() - kTagSize;
      // Room is added at the end of the result first, so that the record decrypts straight into
      // its final place.
      std::uint8_t* out = result.payload.extend(plain);
      ok = aead::decrypt({out, plain}, record.first(plain), record.subspan(plain).first<kTagSize>(), associated, nonce,
                         key_bytes);
    }
    if (!ok) {
      // The partial output wipes itself and the key copy on the way out.
      return common::fail(record_failed(chunks));
    }
  }

  common::log::debug(kTarget, "All chunks loaded", {common::log::field("chunks", chunks)});
  common::log::debug(kTarget, "model payload decrypted", {common::log::field("size_mb", mib(result.payload.size()))});
  common::log::info(kTarget, "model payload ready");
  return result;
}

// Checks the layout first, then each record's tag if a key is at hand. Memory stays at one record,
// however large the file is.
common::Result<void> check_quib_file(const std::filesystem::path& path, const KeyProvider* keys,
                                     const std::atomic<bool>* cancel) {
  auto file = common::open_regular_file(path);
  if (!file) return common::fail(io_error(file.error().text()));
  const int fd = file->fd.get();
  const std::uint64_t size = file->size;

  // A file shorter than the header is read in full, so that read_layout can report it as too
  // small.
  std::vector<std::uint8_t> head(static_cast<std::size_t>(std::min<std::uint64_t>(size, kHeaderSize)));
  if (!read_at(fd, 0, head)) return common::fail(io_error(std::strerror(errno)));
  auto layout = read_layout(head, size);
  if (!layout) return common::fail(layout.error());
  // The payload the reader would decrypt: at least one record, and no record
  // shorter than its tag (a file cut there would never open).
  const std::uint64_t payload = size - layout->payload_start;
  if (payload == 0) return common::fail(invalid_file("No model data after the header"));
  // Rounds up: two full records and 100 more bytes make 3 records. Had the rest been 10 bytes,
  // less than a tag, record 2 would be reported as failed.
  const std::uint64_t records = (payload + kRecordSize - 1) / kRecordSize;
  if (payload % kRecordSize != 0 && payload % kRecordSize < kTagSize) {
    return common::fail(record_failed(static_cast<std::size_t>(records - 1)));
  }
  // Without a key the tags cannot be checked, so success here means that the layout alone is
  // sound.
  if (keys == nullptr || !keys->has_key()) return {};

  auto key = keys->key();
  if (!key) return common::fail(decryption(key.error().message));
  std::array<std::uint8_t, kNonceSize> nonce{};
  std::copy_n(head.begin() + 8, kNonceSize, nonce.begin());
  std::span<const std::uint8_t, 32> key_bytes(key->data(), ContainerKey::kSize);
  // Ciphertext only: nothing here is ever decrypted.
  std::vector<std::uint8_t> record(static_cast<std::size_t>(std::min<std::uint64_t>(payload, kRecordSize)));
  for (std::uint64_t index = 0; index < records; ++index) {
    // Looked at once before each record, so a stop waits for at most one read and one tag check.
    if (cancel != nullptr && cancel->load()) {
      return common::fail("the model file's check was stopped", std::string(common::kCancelled));
    }
    const std::uint64_t offset = index * kRecordSize;
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(kRecordSize, payload - offset));
    std::span<std::uint8_t> bytes(record.data(), length);
    if (!read_at(fd, layout->payload_start + offset, bytes)) return common::fail(io_error(std::strerror(errno)));
    // Cannot wrap: full records are longer than a tag, and a short last one was refused above.
    const std::size_t cipher = length - kTagSize;
    if (!aead::verify(bytes.first(cipher), std::span<const std::uint8_t, kTagSize>(bytes.data() + cipher, kTagSize),
                      record_label(static_cast<std::size_t>(index)), nonce, key_bytes)) {
      return common::fail(record_failed(static_cast<std::size_t>(index)));
    }
  }
  return {};
}

// Takes the model's label out of a name: "[model=Quib Voice (by Ann), x]" gives "Voice". No name,
// no "model=" or an empty label gives nullopt.
std::optional<std::string> parse_model_label(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  constexpr std::string_view kMarker = "model=";
  auto at = name->find(kMarker);
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*name).substr(at + kMarker.size());
  auto end = rest.find(',');
  // The value ends at the first comma, or at the first ']' when there is no comma, or else at the
  // end of the name.
  if (end == std::string_view::npos) end = rest.find(']');
  std::string_view text = common::trim(rest.substr(0, end == std::string_view::npos ? rest.size() : end));
  if (text.size() > 4 && text.starts_with("Quib ")) text.remove_prefix(5);

  // `u` is a copy without closing brackets, used to find the author part. Without " (by " the
  // label comes from `text`, so "Voice (v2)" keeps its bracket.
  std::string_view u = common::trim(text);
  while (!u.empty() && u.back() == ')') u.remove_suffix(1);
  u = common::trim(u);
  std::string_view label = text;
  // The last " (by " counts, so an earlier one stays part of the label.
  if (auto by = u.rfind(" (by "); by != std::string_view::npos) label = u.substr(0, by);
  label = common::trim(label);
  if (label.empty()) return std::nullopt;
  return std::string(label);
}

}  // namespace ovri::quib_vespat

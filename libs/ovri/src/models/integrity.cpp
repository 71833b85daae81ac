/*
 * Checks a model file against its manifest entry and loads its payload for use. Verification
 * compares size, then a streamed digest, and reports a mismatch as false, keeping errors for files
 * that cannot be read. Preparation is a separate step that does not verify the entry's hash
 * itself, so callers run the check first.
 */
#include "ovri/models/integrity.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/log.h"
#include "common/read_file.h"
#include "ovri/models/blake3.h"
#include "ovri/models/registry_error.h"

namespace ovri::models {

namespace {
constexpr std::string_view kTarget = "ovri::models::registry";

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / 1024.0 / 1024.0; }

common::Error os_error(int err) { return registry_error::io(std::strerror(err)); }

// Streams the file through BLAKE3 or SHA-256 and renders the digest in hex.
common::Result<std::string> digest_file(const std::filesystem::path& path, bool blake3) {
  // Both hashers are set up, but only the chosen one is fed and finalized. Each yields 32 bytes,
  // so one digest array serves both.
  Blake3 b3;
  crypto_hash_sha256_state sha;
  crypto_hash_sha256_init(&sha);
  auto read = common::read_file_pieces(path, [&](std::span<const std::uint8_t> piece) {
    if (blake3)
      b3.update(piece);
    else
      crypto_hash_sha256_update(&sha, piece.data(), static_cast<unsigned long long>(piece.size()));
  });
  // Tested before finalizing, so a partly read file gives an error and not the digest of its first
  // pieces.
  if (!read) return common::fail(registry_error::io(read.error().message));
  std::array<std::uint8_t, 32> digest;
  if (blake3)
    digest = b3.finalize();
  else
    crypto_hash_sha256_final(&sha, digest.data());
  return hex_lower(digest);
}
}  // namespace

common::Result<bool> verify_model_file(const std::filesystem::path& path, const ModelEntry& entry) {
  // An entry without a hash passes here, before the size is compared or the file is touched.
  if (entry.hash.empty()) return true;
  // The size costs one stat call, so a truncated file is turned down without hashing it. A size of
  // 0 in the entry skips this step.
  if (entry.size_bytes != 0) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return common::fail(os_error(errno));
    const auto actual = static_cast<std::uint64_t>(st.st_size);
    if (actual != entry.size_bytes) {
      common::log::info(kTarget, "Size mismatch",
                        {common::log::field("expected", entry.size_bytes), common::log::field("actual", actual)});
      return false;
    }
  }
  // Every hash_algo other than "blake3" selects SHA-256.
  auto actual = digest_file(path, entry.hash_algo == "blake3");
  if (!actual) return common::fail(actual.error());
  // Compared as text, and the digest is lowercase hex, so the entry's hash must be lowercase as
  // well.
  if (*actual != entry.hash) {
    common::log::info(kTarget, "Hash mismatch",
                      {common::log::field("algo", entry.hash_algo), common::log::field("expected", entry.hash),
                       common::log::field("actual", *actual)});
    return false;
  }
  return true;
}

common::Result<PreparedWeights> prepare_weights(const quib_vespat::KeyProvider& keys, const std::filesystem::path& path,
                                                const ModelEntry& entry, const StageObserver& observer) {
  if (observer) observer({.kind = ModelLoadStage::Kind::PreparingWeights});
  double file_mb = 0;
  struct stat st {};
  // The size is only for the log. If stat fails it stays 0 and the load below reports the real
  // error.
  if (::stat(path.c_str(), &st) == 0) file_mb = mib(static_cast<std::uint64_t>(st.st_size));
  common::log::info(kTarget, "Preparing weights",
                    {common::log::field("model", entry.name), common::log::field("file_mb", file_mb)});
  // A steady clock keeps the measured time right when the system time is changed.
  const auto started = std::chrono::steady_clock::now();

  auto payload = quib_vespat::load_quib_payload(path, keys);
  if (!payload) return common::fail(registry_error::prepare_weights(payload.error().message));

  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  common::log::info(kTarget, "Weights ready",
                    {common::log::field("model", entry.name), common::log::field("prepare_ms", elapsed),
                     common::log::field("weights_mb", mib(payload->payload.size()))});
  if (observer) observer({.kind = ModelLoadStage::Kind::WeightsReady});
  return PreparedWeights{std::move(*payload), clone_model_entry(entry)};
}

}  // namespace ovri::models

/*
 * Decides whether a model file on disk is whole and removes it when its contents fail. The
 * manifest's size and hash are compared first, then the container is checked. A small JSON record
 * beside the file remembers a passed check under the file's fingerprint, so a later cached check
 * of the unchanged file can pass the container check no keys. Read failures and cancels are
 * returned as errors and leave the file in place.
 */
#include "ovri/models/model_check.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <type_traits>

#include "common/cancelled.h"
#include "common/json.h"
#include "common/log.h"
#include "common/read_file.h"
#include "common/write_file.h"
#include "ovri/models/integrity.h"
#include "ovri/models/registry_error.h"
#include "ovri/quib_vespat/container.h"

namespace ovri::models {

namespace {

constexpr std::string_view kTarget = "ovri::models::registry";
// A record is one short JSON line; anything longer is not one.
constexpr std::size_t kRecordMaxBytes = 1024;
namespace fs = std::filesystem;
using common::log::field;

// What identifies one version of a file: a rewrite, a replacement, a copy
// or a change of its times gives another.
struct Fingerprint {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  std::uint64_t inode = 0;
  std::uint64_t device = 0;

  // All five fields must match; one difference is enough for a record to stop vouching for the
  // file.
  bool operator==(const Fingerprint&) const = default;
};

struct CheckRecord {
  Fingerprint file;
  bool records = false;  // the records' tags were authenticated
};

std::int64_t nanoseconds(const timespec& t) {
  // One second and 500000000 ns become 1500000000.
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
}

// The change time is kept beside the modification time because programs can set the latter back
// after a rewrite, and doing so moves the former.
Fingerprint fingerprint_of(const struct stat& st) {
  return {.size = static_cast<std::uint64_t>(st.st_size),
          .mtime_ns = nanoseconds(st.st_mtim),
          .ctime_ns = nanoseconds(st.st_ctim),
          .inode = static_cast<std::uint64_t>(st.st_ino),
          .device = static_cast<std::uint64_t>(st.st_dev)};
}

std::optional<Fingerprint> current_fingerprint(const fs::path& path) {
  struct stat st {};
  // Nothing compares unequal to every fingerprint, so a file that vanished during its check gets
  // no record.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return fingerprint_of(st);
}

// The record beside the file; nothing when it is missing or not exactly what
// write_record writes.
std::optional<CheckRecord> read_record(const fs::path& model) {
  auto text = common::read_file(check_record_path(model), kRecordMaxBytes);
  // Every problem with the record, from missing to malformed, ends the same way: no record, and so
  // a fuller check.
  if (!text) return std::nullopt;
  auto json = common::json::parse(*text);
  if (!json || !json->is_object()) return std::nullopt;
  CheckRecord record;
  // Takes the target type from out, so the unsigned sizes and signed times share one reader. A
  // missing key or a value that is not an integer gives false.
  auto number = [&](const char* key, auto& out) {
    const auto it = json->find(key);
    if (it == json->end() || !it->is_number_integer()) return false;
    out = it->get<std::remove_reference_t<decltype(out)>>();
    return true;
  };
  const auto records = json->find("records");
  if (records == json->end() || !records->is_boolean()) return std::nullopt;
  record.records = records->get<bool>();
  if (!number("size", record.file.size) || !number("mtime_ns", record.file.mtime_ns) ||
      !number("ctime_ns", record.file.ctime_ns) || !number("inode", record.file.inode) ||
      !number("device", record.file.device)) {
    return std::nullopt;
  }
  return record;
}

void write_record(const fs::path& model, const CheckRecord& record) {
  const common::Json json{{"size", record.file.size},         {"mtime_ns", record.file.mtime_ns},
                          {"ctime_ns", record.file.ctime_ns}, {"inode", record.file.inode},
                          {"device", record.file.device},     {"records", record.records}};
  // Without a record the next start checks the file in full: slower, never wrong.
  if (auto written = common::write_file_atomically(check_record_path(model), json.dump() + "\n"); !written) {
    common::log::warn(kTarget, "cannot record the model file's check",
                      {field("file", model.filename().string()), field("error", written.error().message)});
  }
}

void forget_record(const fs::path& model) {
  const fs::path record = check_record_path(model);
  std::error_code ec;
  // Errors are ignored, since often there is no record to remove.
  fs::remove(record, ec);
  fs::remove(common::atomic_write_temporary(record), ec);
}

ModelFileCheck removed(const fs::path& path, common::Error why) {
  common::log::warn(kTarget, "model file failed its check; removed",
                    {field("file", path.filename().string()), field("error", why.message)});
  std::error_code ec;
  fs::remove(path, ec);
  forget_record(path);
  return ModelFileCheck{.verdict = ModelFileCheck::Verdict::Removed, .why = std::move(why)};
}

}  // namespace

fs::path check_record_path(const fs::path& model_path) {
  fs::path p = model_path;
  // Appended and not swapped for the extension: core.quib gives core.quib.checked.
  p += ".checked";
  return p;
}

common::Result<ModelFileCheck> check_model_file(const fs::path& path, const ModelEntry& entry,
                                                const quib_vespat::KeyProvider* keys, CheckDepth depth,
                                                const std::atomic<bool>* cancel) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // A missing file is an ordinary result that tells the caller to fetch, unlike other stat
    // errors.
    if (errno == ENOENT) return ModelFileCheck{};
    return common::fail(registry_error::io(std::strerror(errno)));
  }
  // Taken before any byte is read. Comparing it again at the end shows whether the file was
  // changed while it was being checked.
  const Fingerprint before = fingerprint_of(st);

  // Runs at both depths, with or without a record, so a cached check still hashes the file when
  // the entry has a hash.
  auto listed = verify_model_file(path, entry);
  if (!listed) return common::fail(listed.error());
  if (!*listed) {
    return removed(
        path, registry_error::integrity_failed(entry.file_name, entry.hash,
                                               depth == CheckDepth::Fresh ? "mismatch after download" : "mismatch"));
  }

  const bool keyed = keys != nullptr && keys->has_key();
  bool vouched = false;
  if (depth == CheckDepth::Cached) {
    const auto record = read_record(path);
    // A record made without a key says nothing about the tags. If records is false and a key is
    // now present, the file is not vouched for, gets the check with keys, and its record is
    // rewritten with records true.
    vouched = record && record->file == before && (record->records || !keyed);
  }
  // Without keys for a vouched file, because its record already covers what they would prove. The
  // container is still checked.
  auto container = quib_vespat::check_quib_file(path, vouched ? nullptr : keys, cancel);
  if (!container) {
    // A stopped check or an unreadable file says nothing about the bytes.
    const auto& kind = container.error().kind;
    if (common::is_cancelled(container.error()) || kind == quib_vespat::quib_error::kIo) {
      return common::fail(container.error());
    }
    return removed(path, container.error());
  }
  // Recorded only when the file stayed as it was all through the check.
  if (!vouched && current_fingerprint(path) == before) write_record(path, {.file = before, .records = keyed});
  return ModelFileCheck{.verdict = ModelFileCheck::Verdict::Whole};
}

common::Error fetched_copy_failed(const ModelEntry& entry, const common::Error& why) {
  // An integrity error already says what went wrong and passes unchanged. The others are reworded
  // as download failures, and a decryption error also mentions the key, since a wrong key and
  // damaged bytes look alike here.
  if (why.kind == registry_error::kIntegrityFailed) return why;
  if (why.kind == quib_vespat::quib_error::kDecryption) {
    return registry_error::download_failed(
        fmt::format("the downloaded {} does not open with the model key and was removed ({}); the file is damaged, "
                    "or the model key is not the one it was sealed with",
                    entry.file_name, why.message));
  }
  return registry_error::download_failed(
      fmt::format("the downloaded {} is damaged and was removed ({}); try again later", entry.file_name, why.message));
}

}  // namespace ovri::models

#pragma once
// The release manifest that the update endpoint serves:
//   {"version": "0.5.0", "notes": "...", "pub_date": "2026-05-01T10:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<Base64 of the .minisig file>"}}}
// The manifest itself is not signed: only the package is. What it says is
// checked before it goes anywhere: the version is a semantic version, the
// package address is https, and the signature's trusted comment, which the
// release key signed, names that same version.

#include <optional>
#include <string>
#include <string_view>

#include "common/http_client.h"
#include "common/result.h"
#include "platform/updater/minisign.h"

namespace platform::updater {

inline constexpr std::string_view kPlatform = "linux-x86_64";

inline constexpr std::string_view kManifestNotJson = "The update manifest is not valid JSON";
inline constexpr std::string_view kManifestNoVersion = "The update manifest has no version";
// "The update manifest's version '{}' is not a semantic version: {}"
inline constexpr std::string_view kManifestNoPackage = "The update manifest has no package for linux-x86_64";
inline constexpr std::string_view kPackageNotHttps = "The update package address is not an https address";
inline constexpr std::string_view kPackageNoSignature = "The update package for linux-x86_64 has no signature";

struct Release {
  std::string version;  // a semantic version, checked
  std::string notes;    // as the manifest gives them (unsigned: the page sanitises them)
  std::optional<std::string> date;
  std::string url;
  Signature signature;
};

// Reads a manifest for a program running `current_version`. Answers nothing
// when the manifest's version is not above the current one; otherwise the
// release, once its signature's trusted comment verifies with `key` and names
// the version. `http` decides whether a plain-http loopback address is allowed.
common::Result<std::optional<Release>> read_manifest(std::string_view text, std::string_view current_version,
                                                     const PublicKey& key, const common::http::ClientOptions& http);

}  // namespace platform::updater

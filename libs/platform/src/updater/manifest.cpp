/*
 * Reads an update manifest's JSON text and gives back a Release, an empty optional when nothing
 * newer is offered, or an error. The steps narrow down in order: the two versions, the entry for
 * this platform, the package address, then the signature. The key serves here to check the
 * signature's trusted comment; the package's own bytes are checked later, by verify_file, with the
 * signature stored in the Release.
 */
#include "platform/updater/manifest.h"

#include <fmt/format.h>

#include "common/json.h"
#include "common/semver.h"

namespace platform::updater {

namespace {

std::optional<std::string> text_member(const common::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// https passes for any host; plain http needs both the client option and a loopback host, so
// either one alone is refused.
bool package_address_allowed(std::string_view url, const common::http::ClientOptions& http) {
  auto parts = common::http::parse_url(url);
  if (!parts) return false;
  return parts->scheme == "https" ||
         (parts->scheme == "http" && http.allow_loopback_http && common::http::is_loopback_host(parts->host));
}

}  // namespace

common::Result<std::optional<Release>> read_manifest(std::string_view text, std::string_view current_version,
                                                     const PublicKey& key, const common::http::ClientOptions& http) {
  auto parsed = common::json::parse(text);
  if (!parsed || !parsed->is_object()) return common::fail(std::string(kManifestNotJson));
  const common::Json& manifest = *parsed;

  auto version_text = text_member(manifest, "version");
  if (!version_text) return common::fail(std::string(kManifestNoVersion));
  auto version = common::semver::parse_version(*version_text);
  if (!version) {
    return common::fail(fmt::format("The update manifest's version '{}' is not a semantic version: {}", *version_text,
                                    version.error().message));
  }
  auto current = common::semver::parse_version(current_version);
  if (!current) {
    return common::fail(fmt::format("Invalid current version '{}': {}", current_version, current.error().message));
  }
  // An equal version is not news: 1.2.0 offered to 1.2.0 gives an empty optional, which is a
  // success. Since this comes before the platform lookup, a manifest without a package for this
  // platform is an error only when its version is newer.
  if (common::semver::compare(*version, *current) <= 0) return std::nullopt;

  auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object()) return common::fail(std::string(kManifestNoPackage));
  auto entry = platforms->find(std::string(kPlatform));
  if (entry == platforms->end() || !entry->is_object()) return common::fail(std::string(kManifestNoPackage));
  auto url = text_member(*entry, "url");
  if (!url || !package_address_allowed(*url, http)) return common::fail(std::string(kPackageNotHttps));
  auto signature_text = text_member(*entry, "signature");
  if (!signature_text || signature_text->empty()) return common::fail(std::string(kPackageNoSignature));

  auto signature = parse_signature(*signature_text);
  if (!signature) return common::fail(signature.error());
  if (auto ok = verify_trusted_comment(key, *signature); !ok) return common::fail(ok.error());
  // The manifest's JSON is not itself signed, so its version counts only if the signed comment
  // names the same one. Without this, an old package with a valid signature could be offered under
  // a higher number.
  if (!comment_names_version(signature->trusted_comment, *version_text)) {
    return common::fail(fmt::format("{} {}", kCommentVersionPrefix, *version_text));
  }

  Release release;
  release.version = *version_text;
  release.notes = text_member(manifest, "notes").value_or("");
  release.date = text_member(manifest, "pub_date");
  release.url = *url;
  release.signature = std::move(*signature);
  return release;
}

}  // namespace platform::updater

/*
 * Gives read_manifest a table of update manifests and compares its answer with what a program
 * running 0.4.2 should get: a refusal with a set text, no release, or a release. The signatures
 * come from keys made for the run, and each manifest is JSON built from a version, an address and
 * one of these signatures. A row changes one thing against the good manifest, so its text points
 * at one rule. For a release, the parsed fields are compared with what was put in.
 */
#include "platform/updater/manifest.h"

#include <gtest/gtest.h>

#include "common/json.h"
#include "release_kit.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace platform::updater {
namespace {

using common::Json;

// The two empty strings choose between three outcomes. A text in error means a refusal, both empty
// means success without a release, and version alone means a release. The loop looks at error
// first, so a version beside it would go unchecked.
struct Row {
  const char* name;
  std::string manifest;
  bool allow_loopback_http;
  std::string error;    // empty: no error
  std::string version;  // empty: no release
};

TEST(ReleaseManifest, Table) {
  test_support::TempDir dir;
  const auto key = release_kit::make_key(dir.path(), "release");
  const auto other = release_kit::make_key(dir.path(), "other");
  const auto package = dir / "velmora-0.5.0-linux-x86_64.tar.gz";
  test_support::write_file(package, "package bytes");
  const std::string good_sig = release_kit::sign(key, package, "velmora 0.5.0 linux-x86_64");
  // Key and package bytes are those of the good signature, so the version in the comment is the
  // one thing left to refuse. Each signing writes to the same .minisig path, which works because
  // sign returns the content instead of the path.
  const std::string other_version_sig = release_kit::sign(key, package, "velmora 0.4.9 linux-x86_64");
  const std::string default_comment_sig =
      release_kit::sign(key, package, "timestamp:1797482577\tfile:velmora-0.5.0-linux-x86_64.tar.gz\thashed");
  // The comment names 0.5.0, so the row with this signature is refused for its key and not for its
  // comment.
  const std::string other_key_sig = release_kit::sign(other, package, "velmora 0.5.0");
  auto parsed_key = parse_public_key(key.setting);
  ASSERT_TRUE(parsed_key);
  // Key ids differ from run to run, so the expected text is put together from the two keys just
  // made.
  const std::string another_key = "The update was signed with another key (key id " +
                                  key_id_text(parse_public_key(other.setting)->key_id) + ", expected " +
                                  key_id_text(parsed_key->key_id) + ")";

  // The version is a Json value so that a row can pass a string, a number such as 5, or null.
  // Another platform name moves the entry to where a linux-x86_64 reader does not find it.
  auto manifest = [](Json version, std::string url, std::string signature, const char* platform = "linux-x86_64") {
    Json m{{"notes", "Faster separation.\nMANDATORY_UPDATE"},
           {"pub_date", "2026-05-01T10:00:00Z"},
           {"platforms", {{platform, {{"url", url}, {"signature", signature}}}}}};
    // Null leaves the key out altogether instead of writing a null version.
    if (!version.is_null()) m["version"] = version;
    return m.dump();
  };
  const std::string https = "https://releases.example.org/velmora-0.5.0-linux-x86_64.tar.gz";

  // Against the running 0.4.2, 0.5.0 is newer and gives a release. 0.4.2, 0.4.1 and 0.4.2-rc.1
  // give neither release nor error, as semantic versioning sorts a pre-release before its release.
  const Row rows[] = {
      {"newer release", manifest("0.5.0", https, good_sig), false, "", "0.5.0"},
      {"same version", manifest("0.4.2", https, good_sig), false, "", ""},
      {"older version", manifest("0.4.1", https, good_sig), false, "", ""},
      {"pre-release of the running version", manifest("0.4.2-rc.1", https, good_sig), false, "", ""},
      {"missing version", manifest(nullptr, https, good_sig), false, std::string(kManifestNoVersion), ""},
      {"version with a prefix", manifest("v0.5.0", https, good_sig), false,
       "The update manifest's version 'v0.5.0' is not a semantic version: unexpected character in major version "
       "number: 'v0'",
       ""},
      {"version that is a number", manifest(5, https, good_sig), false, std::string(kManifestNoVersion), ""},
      {"no linux-x86_64 entry", manifest("0.5.0", https, good_sig, "darwin-aarch64"), false,
       std::string(kManifestNoPackage), ""},
      {"plain http url", manifest("0.5.0", "http://releases.example.org/v.tar.gz", good_sig), false,
       std::string(kPackageNotHttps), ""},
      {"file url", manifest("0.5.0", "file:///tmp/v.tar.gz", good_sig), false, std::string(kPackageNotHttps), ""},
      {"loopback http without the test setting", manifest("0.5.0", "http://127.0.0.1:9/v.tar.gz", good_sig), false,
       std::string(kPackageNotHttps), ""},
      {"loopback http with the test setting", manifest("0.5.0", "http://127.0.0.1:9/v.tar.gz", good_sig), true, "",
       "0.5.0"},
      {"no signature", manifest("0.5.0", https, ""), false, std::string(kPackageNoSignature), ""},
      {"garbled signature", manifest("0.5.0", https, "not*base64"), false, std::string(kSignatureNotBase64), ""},
      {"comment naming another version", manifest("0.5.0", https, other_version_sig), false,
       std::string(kCommentVersionPrefix) + " 0.5.0", ""},
      {"minisign's default comment", manifest("0.5.0", https, default_comment_sig), false,
       std::string(kCommentVersionPrefix) + " 0.5.0", ""},
      {"another key", manifest("0.5.0", https, other_key_sig), false, another_key, ""},
      {"not JSON", "<html>502 Bad Gateway</html>", false, std::string(kManifestNotJson), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    common::http::ClientOptions http;
    http.allow_loopback_http = row.allow_loopback_http;
    auto release = read_manifest(row.manifest, "0.4.2", *parsed_key, http);
    if (!row.error.empty()) {
      // A wrong success ends the whole table here, because reading error() from a result that
      // holds a value is undefined.
      ASSERT_FALSE(release);
      EXPECT_EQ(release.error().message, row.error);
      continue;
    }
    ASSERT_TRUE(release) << release.error().message;
    if (row.version.empty()) {
      // Success with an empty optional means that the manifest was read and offers nothing newer.
      EXPECT_FALSE(release->has_value());
      continue;
    }
    ASSERT_TRUE(release->has_value());
    // The first star opens the expected, the second the optional inside it.
    const Release& r = **release;
    EXPECT_EQ(r.version, row.version);
    EXPECT_EQ(r.notes, "Faster separation.\nMANDATORY_UPDATE");
    EXPECT_EQ(r.date, "2026-05-01T10:00:00Z");
    // Taken from the row's own manifest, so the check fits both the https and the loopback
    // address.
    EXPECT_EQ(r.url, Json::parse(row.manifest)["platforms"]["linux-x86_64"]["url"]);
    EXPECT_EQ(r.signature.trusted_comment, "velmora 0.5.0 linux-x86_64");
  }
}

}  // namespace
}  // namespace platform::updater

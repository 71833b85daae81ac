/*
 * Takes signatures made by minisign through parse_public_key, parse_signature and verify_file, and
 * checks at which step a spoiled input is refused and with which text. A row starts from a genuine
 * signature and is altered either as encoded text before parsing, as parsed fields after it, or by
 * verifying a different file. The loop stops at the first refusal, so the expected text also shows
 * which step caught it. A second table checks, without keys or files, when a trusted comment names
 * a version.
 */
#include "platform/updater/minisign.h"

#include <gtest/gtest.h>

#include "release_kit.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace platform::updater {
namespace {

namespace fs = std::filesystem;

enum class KeyChoice { Ours, Empty, Garbage };
enum class Signer { Ours, Other };
// The place of the change decides which step can notice it. GarbleBase64 and NotASignature replace
// the text before parsing, OtherKeyAsOurs, FlipKeyId and EditComment change parsed fields, and
// FlipPackageByte leaves the signature alone and verifies the changed copy.
enum class Tamper { None, FlipPackageByte, OtherKeyAsOurs, FlipKeyId, EditComment, GarbleBase64, NotASignature };

struct Row {
  const char* name;
  KeyChoice key;
  Signer signer;
  bool legacy;
  Tamper tamper;
  std::string expected;  // empty: verifies
};

TEST(Minisign, VerificationTable) {
  test_support::TempDir dir;
  const auto ours = release_kit::make_key(dir.path(), "ours");
  const auto other = release_kit::make_key(dir.path(), "other");
  const fs::path package = dir / "velmora-0.5.0.tar.gz";
  test_support::write_file(package, std::string(100000, 'p') + "end");
  std::string flipped_bytes = test_support::read_file(package);
  // Turns one 'p' (0x70) into 'q' (0x71). The copy keeps its size of 100003 bytes, so a comparison
  // of lengths would not notice the change.
  flipped_bytes[5000] ^= 0x01;
  const fs::path flipped = dir / "flipped.tar.gz";
  test_support::write_file(flipped, flipped_bytes);

  auto ours_key = parse_public_key(ours.setting);
  ASSERT_TRUE(ours_key) << ours_key.error().message;
  const std::string other_id = key_id_text(parse_public_key(other.setting)->key_id);
  const std::string ours_id = key_id_text(ours_key->key_id);
  // Our id with one bit changed, which is enough to make it another key's id.
  KeyId flipped_id = ours_key->key_id;
  flipped_id[0] ^= 0x01;

  const Row rows[] = {
      {"good prehashed (ED)", KeyChoice::Ours, Signer::Ours, false, Tamper::None, ""},
      {"good legacy (Ed)", KeyChoice::Ours, Signer::Ours, true, Tamper::None, ""},
      {"one flipped byte", KeyChoice::Ours, Signer::Ours, false, Tamper::FlipPackageByte,
       std::string(kSignatureMismatch)},
      {"one flipped byte, legacy", KeyChoice::Ours, Signer::Ours, true, Tamper::FlipPackageByte,
       std::string(kSignatureMismatch)},
      {"other key, claiming our key id", KeyChoice::Ours, Signer::Other, false, Tamper::OtherKeyAsOurs,
       std::string(kSignatureMismatch)},
      {"other key", KeyChoice::Ours, Signer::Other, false, Tamper::None,
       "The update was signed with another key (key id " + other_id + ", expected " + ours_id + ")"},
      {"wrong key id", KeyChoice::Ours, Signer::Ours, false, Tamper::FlipKeyId,
       "The update was signed with another key (key id " + key_id_text(flipped_id) + ", expected " + ours_id + ")"},
      {"edited trusted comment", KeyChoice::Ours, Signer::Ours, false, Tamper::EditComment,
       std::string(kTrustedCommentInvalid)},
      {"garbled Base64", KeyChoice::Ours, Signer::Ours, false, Tamper::GarbleBase64, std::string(kSignatureNotBase64)},
      {"not a signature file", KeyChoice::Ours, Signer::Ours, false, Tamper::NotASignature,
       std::string(kSignatureMalformed) + ": expected four lines"},
      {"empty key", KeyChoice::Empty, Signer::Ours, false, Tamper::None, std::string(kNoKey)},
      {"malformed key", KeyChoice::Garbage, Signer::Ours, false, Tamper::None,
       std::string(kKeyMalformed) + ": not a minisign public key"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The empty setting is two spaces, so blank text has to count as no key. The malformed one is
    // proper Base64, which leaves its decoded content as the reason for the refusal.
    const std::string setting = row.key == KeyChoice::Ours    ? ours.setting
                                : row.key == KeyChoice::Empty ? "  "
                                                              : release_kit::base64("a key\n");
    auto key = parse_public_key(setting);
    if (!key) {
      // Rows with a bad key end here, before anything is signed. A good row that failed here would
      // compare its message with an empty text and so fail.
      EXPECT_EQ(key.error().message, row.expected);
      continue;
    }
    std::string text =
        release_kit::sign(row.signer == Signer::Ours ? ours : other, package, "velmora 0.5.0", row.legacy);
    // The star is outside the Base64 alphabet, so decoding fails before the signature's lines are
    // looked at.
    if (row.tamper == Tamper::GarbleBase64) text[10] = '*';
    // This decodes well but holds one line where a signature file has four.
    if (row.tamper == Tamper::NotASignature) text = release_kit::base64("untrusted comment: x\n");
    auto signature = parse_signature(text);
    if (!signature) {
      EXPECT_EQ(signature.error().message, row.expected);
      continue;
    }
    // Checked before the parsed fields are altered, so a later refusal cannot come from a field
    // that was misread.
    EXPECT_EQ(signature->algorithm, row.legacy ? Algorithm::Legacy : Algorithm::Prehashed);
    EXPECT_EQ(signature->trusted_comment, "velmora 0.5.0");
    // With our id on it, the other key's signature gets past the comparison of ids, and the
    // cryptographic check has to refuse it.
    if (row.tamper == Tamper::OtherKeyAsOurs) signature->key_id = key->key_id;
    // The reverse case: the signature itself is good, and the id alone leads to the refusal.
    if (row.tamper == Tamper::FlipKeyId) signature->key_id = flipped_id;
    // In minisign a second signature covers the trusted comment. The package still verifies, so
    // the refusal must come from that second check.
    if (row.tamper == Tamper::EditComment) signature->trusted_comment = "velmora 0.6.0";

    auto verified = verify_file(*key, *signature, row.tamper == Tamper::FlipPackageByte ? flipped : package);
    if (row.expected.empty()) {
      EXPECT_TRUE(verified) << verified.error().message;
    } else {
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.error().message, row.expected);
    }
  }
}

TEST(Minisign, TrustedCommentNamesTheVersion) {
  struct Row {
    const char* comment;
    const char* version;
    bool names;
  };
  // The version has to stand as a word of its own, with a space or tab around it and an optional v
  // before it. 0.5.0-beta.1 is another version, and the 0.5.0 inside a file name does not count.
  const Row rows[] = {
      {"velmora 0.5.0 linux-x86_64", "0.5.0", true},
      {"velmora v0.5.0", "0.5.0", true},
      {"0.5.0\tsigned by release", "0.5.0", true},
      {"velmora 0.5.0-beta.1", "0.5.0", false},
      {"velmora 0.4.9", "0.5.0", false},
      {"timestamp:1797482577\tfile:velmora-0.5.0.tar.gz\thashed", "0.5.0", false},
      {"", "0.5.0", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.comment);
    EXPECT_EQ(comment_names_version(row.comment, row.version), row.names);
  }
}

}  // namespace
}  // namespace platform::updater

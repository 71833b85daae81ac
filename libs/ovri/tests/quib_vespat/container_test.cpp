/*
 * Checks the reading of encrypted `.quib` containers, from the cipher up to the loaded payload,
 * along with the key setting, the model label and the wiping buffer. Most container tests follow
 * one path: a recipe is changed, built into bytes, perhaps damaged further, written to a temporary
 * directory and read back. The same file goes through check_quib_file with a key, with no provider
 * and with an empty provider, and then through load_quib_payload, so that the check and the reader
 * are held to the same messages. Faults that need the key to be seen must pass the keyless checks.
 */
#include "ovri/quib_vespat/container.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <random>

#include "common/cancelled.h"
#include "ovri/quib_vespat/key_provider.h"
#include "ovri/quib_vespat/secure_buffer.h"
#include "quib_writer.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace ovri::quib_vespat {
namespace {

using testing::Bytes;
using testing::QuibRecipe;

// Reads two digits at a time; with an odd count the last digit is dropped, because a pair must fit
// before the end.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

using test_support::random_bytes;
using test_support::write_file;

// The KeyProvider test below compares the first and last bytes of this key with 0x00 and 0x1F, so
// a change here must be carried over there.
const std::string kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// The array starts as zeros, so a shorter string leaves the rest zero. The string must not hold
// more than 64 digits, as the copy is bounded by the source alone.
std::array<std::uint8_t, 32> key_bytes(std::string_view hex) {
  std::array<std::uint8_t, 32> k{};
  auto b = from_hex(hex);
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

KeyProvider provider(const std::string& hex = kKeyHex) {
  KeyProvider p;
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so cannot
  // stand in a function that returns one.
  EXPECT_TRUE(p.load({.key_hex = hex}).has_value());
  return p;
}

// The XChaCha20-Poly1305 test vector of the CFRG draft (A.3.1).
TEST(Aead, DecryptsTheCfrgTestVector) {
  const auto key = key_bytes("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const auto nonce_v = from_hex("404142434445464748494a4b4c4d4e4f5051525354555657");
  const auto aad = from_hex("50515253c0c1c2c3c4c5c6c7");
  const auto cipher = from_hex(
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c216"
      "cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da9768812f615c68b"
      "13b52e");
  auto tag = from_hex("c0875924c1c7987947deafd8780acf49");
  const std::string plain =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
      "it.";
  // A span of fixed extent takes its length from the type, so the vector behind it must hold at
  // least 24 bytes; the 48 digits above give exactly that.
  std::span<const std::uint8_t, 24> nonce(nonce_v.data(), 24);
  Bytes out(cipher.size());
  ASSERT_TRUE(aead::decrypt(out, cipher, std::span<const std::uint8_t, 16>(tag.data(), 16), aad, nonce, key));
  EXPECT_EQ(std::string(out.begin(), out.end()), plain);

  // Our encryption side (the test container writer) produces the same bytes.
  Bytes sealed(plain.size());
  std::array<std::uint8_t, 16> tag2{};
  aead::encrypt(sealed, tag2, {reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()}, aad, nonce, key);
  EXPECT_EQ(sealed, cipher);
  EXPECT_TRUE(std::equal(tag2.begin(), tag2.end(), tag.begin()));

  // One changed bit in the tag is enough for decryption to refuse the otherwise unchanged message.
  tag[0] ^= 1;
  EXPECT_FALSE(aead::decrypt(out, cipher, std::span<const std::uint8_t, 16>(tag.data(), 16), aad, nonce, key));
}

// One file and what four calls should make of it. The defaults describe a file that loads with the
// usual key, has no name and is of type BsRoformer, so a row states only what differs.
struct ContainerCase {
  std::string name;
  std::function<Bytes()> file;
  std::string error;  // empty: success expected
  std::string kind;
  Bytes payload;  // expected payload on success
  std::optional<std::string> quib_name;
  QuibModelType type = QuibModelType::BsRoformer;
  std::string key_hex = kKeyHex;
  // check_quib_file with the key: the reader's error unless given here ("" for a pass).
  std::optional<std::string> check_error;
  // check_quib_file without a key: the reader's error for a fault it finds
  // before the records, else a pass, unless given here.
  std::optional<std::string> keyless_error;
};

// Gives a valid version 2 recipe without a name. The nonce bytes run from 0xA0 to 0xB7, and the
// key matches the default key of a case, so a case fails only through what it changes.
QuibRecipe base_recipe(Bytes plain) {
  QuibRecipe s;
  s.key = key_bytes(kKeyHex);
  for (std::size_t i = 0; i < 24; ++i) s.nonce[i] = static_cast<std::uint8_t>(0xA0 + i);
  s.plain = std::move(plain);
  return s;
}

TEST(LoadQuibPayload, ContainerCases) {
  test_support::TempDir dir;
  const Bytes small = random_bytes(1000, 1);
  const Bytes two_records = random_bytes(2 * kRecordPlainSize, 2);
  // Two full records and five bytes more, which makes a short third record.
  const Bytes three_records = random_bytes(2 * kRecordPlainSize + 5, 3);
  const std::string label_name = "[model=Quib Tessel Core (by X), build=7]";

  std::vector<ContainerCase> cases = {
      {.name = "version 2 with name",
       .file =
           [&] {
             auto s = base_recipe(small);
             s.name = label_name;
             return testing::build_quib(s);
           },
       .payload = small,
       .quib_name = label_name},
      {.name = "version 0 has no name",
       .file =
           [&] {
             auto s = base_recipe(small);
             s.version = 0;
             return testing::build_quib(s);
           },
       .payload = small},
      {.name = "version 1 ignores the name length field",
       .file =
           [&] {
             auto s = base_recipe(small);
             s.version = 1;
             // No name bytes are written. If the reader used the 5, the first record would start
             // five bytes late and fail its authentication.
             s.name_len = 5;
             return testing::build_quib(s);
           },
       .payload = small},
      {.name = "version 2 with a name that is not UTF-8 skips it",
       .file =
           [&] {
             auto s = base_recipe(small);
             // The explicit length counts three bytes that cannot start UTF-8 text and the four of
             // " bad". The reader must still step over all seven to find the records, though it
             // reports no name.
             s.name = std::string("\xff\xfe\x80 bad", 7);
             return testing::build_quib(s);
           },
       .payload = small},
      {.name = "version 2 with name length 0",
       .file =
           [&] {
             auto s = base_recipe(small);
             // A version above 2 is read in the same way; the name length is 0 because the recipe
             // has no name, and that yields no name rather than an empty one.
             s.version = 3;
             return testing::build_quib(s);
           },
       .payload = small},
      {.name = "header only: empty payload",
       .file =
           [&] {
             // Loading accepts this file and returns nothing, while the check calls it an error
             // with or without a key. That is why the row sets both check messages and no reader
             // error.
             auto s = base_recipe({});
             s.version = 0;
             return testing::build_quib(s);
           },
       .payload = {},
       .check_error = "Invalid .quib file: No model data after the header",
       .keyless_error = "Invalid .quib file: No model data after the header"},
      {.name = "cut inside the second record",
       .file =
           [&] {
             auto b = testing::build_quib(base_recipe(three_records));
             // The third record is only 5 bytes and its tag, so cutting 500 bytes removes it and
             // the end of the second. Record 0 is untouched, hence the failure at chunk 1.
             b.resize(b.size() - 500);
             return b;
           },
       .error = "Decryption failed: Chunk 1 failed: authentication failed",
       .kind = "decryption"},
      {.name = "cut inside the first record",
       .file =
           [&] {
             auto s = base_recipe(small);
             s.name = label_name;
             auto b = testing::build_quib(s);
             // With the 64-byte header and the 40-byte name, 596 bytes of the record are left.
             // That is more than a tag, so its length alone shows no fault and only the keyed
             // readers refuse it.
             b.resize(700);
             return b;
           },
       .error = "Decryption failed: Chunk 0 failed: authentication failed",
       .kind = "decryption"},
      {.name = "one record holding only a tag",
       .file =
           [&] {
             auto s = base_recipe({});
             // Unlike the bare header, this file has data after the header: one tag that
             // authenticates an empty message. All the checks pass and the payload is empty.
             s.empty_record = true;
             return testing::build_quib(s);
           },
       .payload = {}},
      {.name = "two full records exactly",
       .file = [&] { return testing::build_quib(base_recipe(two_records)); },
       .payload = two_records},
      {.name = "short last record",
       .file = [&] { return testing::build_quib(base_recipe(three_records)); },
       .payload = three_records},
      {.name = "model type 5",
       .file =
           [&] {
             auto s = base_recipe(small);
             s.model_type = 5;
             return testing::build_quib(s);
           },
       .payload = small,
       .type = QuibModelType::BsMamba2},
      {.name = "one byte after two full records",
       .file =
           [&] {
             auto b = testing::build_quib(base_recipe(two_records));
             // The extra byte forms a third record shorter than a tag. No key is needed to see
             // that, so the keyless check reports it too.
             b.push_back(0);
             return b;
           },
       .error = "Decryption failed: Chunk 2 failed: authentication failed",
       .kind = "decryption",
       .keyless_error = "Decryption failed: Chunk 2 failed: authentication failed"},
      {.name = "payload of 10 bytes",
       .file =
           [&] {
             auto b = testing::build_quib(base_recipe({}));
             // The recipe gives a bare header, and the ten added bytes are fewer than the 16 of a
             // tag, so this too is found without a key.
             b.resize(b.size() + 10, 7);
             return b;
           },
       .error = "Decryption failed: Chunk 0 failed: authentication failed",
       .kind = "decryption",
       .keyless_error = "Decryption failed: Chunk 0 failed: authentication failed"},
      {.name = "swapped records",
       .file =
           [&] {
             auto b = testing::build_quib(base_recipe(two_records));
             std::size_t start = b.size() - 2 * kRecordSize;
             // Both records are intact, but each was sealed with its own index as associated data.
             // The one now in first place carries index 1 and fails as chunk 0.
             std::swap_ranges(b.begin() + start, b.begin() + start + kRecordSize, b.begin() + start + kRecordSize);
             return b;
           },
       .error = "Decryption failed: Chunk 0 failed: authentication failed",
       .kind = "decryption"},
      {.name = "modified second record",
       .file =
           [&] {
             auto b = testing::build_quib(base_recipe(two_records));
             // The byte lies in the second record, so the first one still authenticates and the
             // message names chunk 1.
             b[b.size() - 100] ^= 0x40;
             return b;
           },
       .error = "Decryption failed: Chunk 1 failed: authentication failed",
       .kind = "decryption"},
      {.name = "wrong key",
       .file = [&] { return testing::build_quib(base_recipe(small)); },
       .error = "Decryption failed: Chunk 0 failed: authentication failed",
       .kind = "decryption",
       .key_hex = "ff0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"},
      {.name = "bad magic",
       .file =
           [&] {
             auto s = base_recipe(small);
             // The message prints the bytes as decimal numbers: 'P' is 80 and 'K' is 75.
             s.magic = {'P', 'K', 3, 4};
             return testing::build_quib(s);
           },
       .error = "Invalid .quib file: Bad magic: expected QUIB, got [80, 75, 3, 4]",
       .kind = "invalid_file"},
      {.name = "unknown model type",
       .file =
           [&] {
             auto s = base_recipe(small);
             // Type 5 is accepted above, so 6 is the first number past the known types.
             s.model_type = 6;
             return testing::build_quib(s);
           },
       .error = "Invalid model type: 6",
       .kind = "invalid_model_type"},
      {.name = "unknown model type wins over a clear flag",
       .file =
           [&] {
             auto s = base_recipe(small);
             s.model_type = 200;
             // The header has two faults here; the message shows that the model type is judged
             // before the flag.
             s.flags = 0;
             return testing::build_quib(s);
           },
       .error = "Invalid model type: 200",
       .kind = "invalid_model_type"},
      {.name = "encryption flag off",
       .file =
           [&] {
             auto s = base_recipe(small);
             // All bits but the lowest are set, so the reader must test that one bit and not
             // whether the flags are nonzero.
             s.flags = 0xFE;
             return testing::build_quib(s);
           },
       .error = "Invalid .quib file: Encryption flag not set",
       .kind = "invalid_file"},
      {.name = "shorter than a header",
       .file =
           [&] {
             auto b = testing::build_quib(base_recipe({}));
             // One byte short of the 64-byte header.
             b.resize(63);
             return b;
           },
       .error = "Invalid .quib file: File too small for header",
       .kind = "invalid_file"},
      {.name = "name past the end of the file",
       .file =
           [&] {
             auto s = base_recipe({});
             s.name = "abc";
             // The file ends at 64 + 3 = 67, while a name of 10 bytes would end at 74.
             s.name_len = 10;
             return testing::build_quib(s);
           },
       .error = "Invalid .quib file: Name extends past end of file",
       .kind = "invalid_file"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir / "model.quib";
    write_file(path, c.file());
    const KeyProvider keys = provider(c.key_hex);
    // The check without plaintext finds what the reader finds.
    auto checked = check_quib_file(path, &keys);
    EXPECT_EQ(checked ? "" : checked.error().message, c.check_error.value_or(c.error));
    // The kind is compared only where the check should give the reader's own error; a row with its
    // own check_error has no kind to compare with.
    if (!checked && !c.error.empty() && c.check_error.value_or(c.error) == c.error) {
      EXPECT_EQ(checked.error().kind, c.kind);
    }
    auto keyless = check_quib_file(path, nullptr);
    // Without a key a decryption fault goes unseen, so such a row expects a pass unless it says
    // otherwise. Header faults keep the reader's message.
    const std::string keyless_expected = c.keyless_error.value_or(c.kind == "decryption" ? "" : c.error);
    EXPECT_EQ(keyless ? "" : keyless.error().message, keyless_expected);
    KeyProvider without_key;
    auto unkeyed = check_quib_file(path, &without_key);  // a provider without a key reads no records either
    EXPECT_EQ(unkeyed ? "" : unkeyed.error().message, keyless_expected);

    auto result = load_quib_payload(path, keys);
    if (!c.error.empty()) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message, c.error);
      EXPECT_EQ(result.error().kind, c.kind);
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->payload.size(), c.payload.size());
    EXPECT_TRUE(std::equal(c.payload.begin(), c.payload.end(), result->payload.data()));
    EXPECT_EQ(result->name, c.quib_name);
    EXPECT_EQ(result->model_type, c.type);
  }
}

// The tag check alone agrees with libsodium's decryption on every record
// length around the block sizes, whole or with one bit changed anywhere
// (ciphertext, tag, associated data, nonce or key).
TEST(Aead, TheTagCheckAgreesWithDecryption) {
  // The fixed seed gives the same keys, data and flipped bits on each run, so a failure can be
  // repeated.
  std::mt19937 rng(20261218);
  int accepted = 0, refused = 0;
  for (std::size_t length : {0, 1, 15, 16, 17, 63, 64, 65, 1000, 4096}) {
    for (int round = 0; round < 12; ++round) {
      SCOPED_TRACE(::testing::Message() << length << " bytes, round " << round);
      std::array<std::uint8_t, 32> key{};
      std::array<std::uint8_t, 24> nonce{};
      for (auto& b : key) b = static_cast<std::uint8_t>(rng());
      for (auto& b : nonce) b = static_cast<std::uint8_t>(rng());
      Bytes associated(8);
      for (auto& b : associated) b = static_cast<std::uint8_t>(rng());
      Bytes plain(length), cipher(length), out(length);
      for (auto& b : plain) b = static_cast<std::uint8_t>(rng());
      std::array<std::uint8_t, 16> tag{};
      aead::encrypt(cipher, tag, plain, associated, nonce, key);
      // Round 0 stays whole; the others change one bit of one part.
      if (round > 0) {
        // Rounds 1 to 11 walk through the five parts twice and then take the tag once more.
        const int part = round % 5;
        auto flip = [&](std::span<std::uint8_t> bytes) {
          // An empty ciphertext has no bit to change, and the remainder by its size would divide
          // by zero. Rounds 5 and 10 of length 0 therefore stay whole.
          if (bytes.empty()) return;
          bytes[rng() % bytes.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        };
        if (part == 0) flip(cipher);
        if (part == 1) flip(tag);
        if (part == 2) flip(associated);
        if (part == 3) flip(nonce);
        if (part == 4) flip(key);
      }
      const bool decrypts = aead::decrypt(out, cipher, tag, associated, nonce, key);
      // Decryption is the reference: the test does not say which answer is right, only that both
      // calls give the same one.
      EXPECT_EQ(aead::verify(cipher, tag, associated, nonce, key), decrypts);
      (decrypts ? accepted : refused)++;
    }
  }
  // These bounds keep the loop from passing on one kind of answer alone. Ten whole rounds and the
  // two unchanged ones of length 0 make 12 accepted; the other 108 of the 120 should be refused.
  EXPECT_GT(accepted, 10);
  EXPECT_GT(refused, 10);
}

TEST(CheckQuibFile, AMissingFileAndACancelledCheck) {
  test_support::TempDir dir;
  const KeyProvider keys = provider();
  auto missing = check_quib_file(dir / "absent.quib", &keys);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "IO error: No such file or directory");
  EXPECT_EQ(missing.error().kind, "io");
  // A directory exists but holds no container, so it must get its own message instead of the one
  // for a missing file.
  auto folder = check_quib_file(dir.path(), &keys);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, "IO error: not a regular file");

  write_file(dir / "m.quib", testing::build_quib(base_recipe(random_bytes(3 * kRecordPlainSize, 4))));
  // The flag is up before the call starts, so the result does not depend on timing.
  const std::atomic<bool> raised{true};
  auto stopped = check_quib_file(dir / "m.quib", &keys, &raised);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, common::kCancelled);
  EXPECT_TRUE(check_quib_file(dir / "m.quib", nullptr, &raised));  // nothing to stop without records to read
}

TEST(LoadQuibPayload, FailsWithoutFileOrKey) {
  test_support::TempDir dir;
  // The provider holds a key, so the failure can only come from the missing file.
  auto missing = load_quib_payload(dir / "absent.quib", provider());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "IO error: No such file or directory");
  EXPECT_EQ(missing.error().kind, "io");

  auto path = dir / "m.quib";
  write_file(path, testing::build_quib(base_recipe(random_bytes(10, 4))));
  // The file itself is valid; an empty provider must stop the load with a message about the key
  // and not about a chunk.
  auto no_key = load_quib_payload(path, KeyProvider{});
  ASSERT_FALSE(no_key.has_value());
  EXPECT_EQ(no_key.error().message, "Decryption failed: no model container key is configured");
}

TEST(ArchitectureName, NamesEveryType) {
  const std::vector<std::pair<QuibModelType, std::string>> rows = {
      {QuibModelType::MelBandRoformer, "mel_band_roformer"},
      {QuibModelType::BsRoformer, "bs_roformer"},
      {QuibModelType::Scnet, "scnet"},
      {QuibModelType::Mdx23c, "mdx23c"},
      {QuibModelType::Bandit, "bandit"},
      {QuibModelType::BsMamba2, "bs_mamba2"}};
  for (const auto& [type, name] : rows) EXPECT_EQ(architecture_name(type), name);
}

TEST(ParseModelLabel, Cases) {
  struct Row {
    std::optional<std::string> name;
    std::optional<std::string> label;
  };
  // The label runs from "model=" to a comma, a closing bracket or the end. The rows fix the order
  // of the steps: "Quib  (by X)" first loses "Quib ", then the spaces around it, and "(by X)" is
  // left because the credit is cut only with a space before it. With two credits the cut is at the
  // last one, so "(by A" stays.
  const std::vector<Row> rows = {
      {std::nullopt, std::nullopt},
      {"no marker here", std::nullopt},
      {"[model=Quib Tessel Core (by X), build=7]", "Tessel Core"},
      {"model=Quib Tessel Lite (by A (by B))]", "Tessel Lite (by A"},
      {"model=  Quib  ", "Quib"},
      {"model=Quib", "Quib"},
      {"model=Foo)", "Foo)"},
      {"model=Quib Foo) ", "Foo)"},
      {"x model= Bar ] tail", "Bar"},
      {"model=, rest", std::nullopt},
      {"model=Quib  (by X)", "(by X)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name.value_or("<none>"));
    EXPECT_EQ(parse_model_label(r.name), r.label);
  }
}

TEST(KeyProvider, ReadsAndChecksTheSetting) {
  test_support::TempDir dir;
  // Returns the path of the file it wrote, so a row can create its key file in place. The rows are
  // built in order, and "both set" names the k1 written earlier.
  auto write_text = [&](const std::string& file, const std::string& text) {
    std::ofstream(dir / file) << text;
    return dir / file;
  };
  const std::string upper = "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F";
  struct Row {
    std::string name;
    KeySettings settings;
    std::string error;  // empty: loads
    // False only where loading succeeds without a key: setting nothing is allowed and is not an
    // error.
    bool has_key = true;
  };
  // Dropping two digits gives 62 characters, while the "zz" row keeps 64 and fails on the digits
  // alone. Errors name the setting they come from, and for a file its path as well.
  const std::vector<Row> rows = {
      {"hex", {.key_hex = kKeyHex}, ""},
      {"upper-case hex", {.key_hex = upper}, ""},
      {"key file with newline", {.key_file = write_text("k1", kKeyHex + "\n")}, ""},
      {"nothing set", {}, "", false},
      {"too short",
       {.key_hex = kKeyHex.substr(2)},
       "VELMORA_MODEL_KEY: the model key must be 64 hexadecimal characters"},
      {"not hex",
       {.key_hex = "zz" + kKeyHex.substr(2)},
       "VELMORA_MODEL_KEY: the model key must be 64 hexadecimal characters"},
      {"missing key file",
       {.key_file = dir / "absent"},
       "VELMORA_MODEL_KEY_FILE " + (dir / "absent").string() + ": cannot read the key file"},
      {"bad key file",
       {.key_file = write_text("k2", "short")},
       "VELMORA_MODEL_KEY_FILE " + (dir / "k2").string() + ": the model key must be 64 hexadecimal characters"},
      {"both set",
       {.key_hex = kKeyHex, .key_file = dir / "k1"},
       "set only one of VELMORA_MODEL_KEY and VELMORA_MODEL_KEY_FILE"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    KeyProvider p;
    auto loaded = p.load(r.settings);
    if (!r.error.empty()) {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error().message, r.error);
      // A refused setting must not leave a key behind that later calls could use.
      EXPECT_FALSE(p.has_key());
      continue;
    }
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(p.has_key(), r.has_key);
    if (r.has_key) {
      auto key = p.key();
      ASSERT_TRUE(key.has_value());
      EXPECT_EQ(key->data()[0], 0x00);
      EXPECT_EQ(key->data()[31], 0x1F);
    } else {
      EXPECT_FALSE(p.key().has_value());
    }
  }

  // The environment form, as start-up reads it.
  setenv("VELMORA_MODEL_KEY", kKeyHex.c_str(), 1);
  // A file setting inherited from the shell would clash with the key set above, since only one of
  // the two may be given.
  unsetenv("VELMORA_MODEL_KEY_FILE");
  KeyProvider from_env;
  EXPECT_TRUE(from_env.load_from_environment().has_value());
  EXPECT_TRUE(from_env.has_key());
  // An empty variable counts as not set: loading succeeds and there is no key, where a short key
  // would be an error.
  setenv("VELMORA_MODEL_KEY", "", 1);
  KeyProvider empty_env;
  EXPECT_TRUE(empty_env.load_from_environment().has_value());
  EXPECT_FALSE(empty_env.has_key());
  // The environment belongs to the whole process, so the variable is removed before other tests
  // run.
  unsetenv("VELMORA_MODEL_KEY");
}

TEST(SecureBuffer, ZeroizeWipesTheWholeCapacity) {
  SecureBuffer buf(256);
  Bytes data = random_bytes(200, 5);
  buf.append(data);
  buf.truncate(50);
  // What truncate dropped is already gone.
  for (std::size_t i = 50; i < 200; ++i) ASSERT_EQ(buf.data()[i], 0) << i;
  ASSERT_EQ(buf.size(), 50u);
  zeroize_bytes(buf);
  EXPECT_EQ(buf.size(), 0u);
  EXPECT_EQ(buf.capacity(), 256u);
  // The loop goes to the capacity because the size is already 0; it would otherwise check nothing.
  for (std::size_t i = 0; i < buf.capacity(); ++i) ASSERT_EQ(buf.data()[i], 0) << i;

  // Growth moves the bytes intact.
  SecureBuffer grow;
  // Starts without a requested capacity, so the buffer has to grow. The second copy of the 200
  // bytes begins at offset 200.
  grow.append(data);
  grow.append(data);
  ASSERT_EQ(grow.size(), 400u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), grow.data() + 200));
  SecureBuffer moved = std::move(grow);
  EXPECT_EQ(moved.size(), 400u);
  // The moved-from buffer must report no bytes, as they now belong to the other one.
  EXPECT_EQ(grow.size(), 0u);
}

}  // namespace
}  // namespace ovri::quib_vespat

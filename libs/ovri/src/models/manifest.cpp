/*
 * Reads the model manifest from YAML into plain structs, with strict types and errors that name
 * the field and position. A table of readers maps each known key to a function that fills one
 * member, and read_mapping walks the YAML pairs through that table. The nested readers give up by
 * throwing ReadError, which read_model_manifest turns into a Result, so no exception of theirs
 * reaches callers.
 */
#include "ovri/models/manifest.h"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <functional>
#include <limits>
#include <map>

#include <fmt/format.h>

namespace ovri::models {

namespace {

// A read failure carried out of the nested readers.
struct ReadError {
  std::string message;
};

std::string where(const YAML::Node& node) {
  const YAML::Mark mark = node.Mark();
  if (mark.is_null()) return {};
  return fmt::format(" at line {} column {}", mark.line + 1, mark.column + 1);
}

std::string describe(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Null:
      return "null";
    case YAML::NodeType::Sequence:
      return "sequence";
    case YAML::NodeType::Map:
      return "map";
    case YAML::NodeType::Scalar:
      // Scalars are not interpreted, so a bare 44100 where a list belongs is described as string
      // "44100".
      return fmt::format("string \"{}\"", node.Scalar());
    default:
      return "undefined";
  }
}

[[noreturn]] void fail(std::string message) { throw ReadError{std::move(message)}; }

[[noreturn]] void invalid_type(const YAML::Node& node, std::string_view key, std::string_view expected) {
  // An empty key drops the prefix; read_mapping uses that when the mapping itself has the wrong
  // type.
  std::string prefix = key.empty() ? std::string() : fmt::format("{}: ", key);
  fail(fmt::format("{}invalid type: {}, expected {}{}", prefix, describe(node), expected, where(node)));
}

std::string read_text(const YAML::Node& node, std::string_view key) {
  // Unquoted numbers are scalars too, so version: 1.0 yields the text "1.0". A key without a value
  // is null and is refused.
  if (!node.IsScalar()) invalid_type(node, key, "a string");
  return node.Scalar();
}

std::vector<std::string> read_text_list(const YAML::Node& node, std::string_view key) {
  std::vector<std::string> out;
  if (node.IsNull()) return out;  // a list key written without a value
  if (!node.IsSequence()) invalid_type(node, key, "a sequence");
  for (const auto& item : node) out.push_back(read_text(item, key));
  return out;
}

// A plain (unquoted) integer scalar: decimal, or with 0x, 0o or 0b, within the type.
template <class T>
T read_integer(const YAML::Node& node, std::string_view key) {
  constexpr std::string_view expected = sizeof(T) == 4 ? "u32" : "u64";
  // yaml-cpp tags quoted scalars "!", so "44100" in quotes is refused where 44100 is accepted.
  if (!node.IsScalar() || node.Tag() == "!") invalid_type(node, key, expected);
  std::string_view text = node.Scalar();
  std::string_view digits = text;
  int base = 10;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // A prefix needs at least one digit after it and no sign before it. 0x1F is read as base 16 and
  // gives 31, while +0x1F stays in base 10, stops at the x and fails below.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'o' || digits[1] == 'b') &&
      text.front() != '+') {
    base = digits[1] == 'x' ? 16 : digits[1] == 'o' ? 8 : 2;
    digits.remove_prefix(2);
  }
  T value{};
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  // The whole text must be consumed, so 12a fails, and so does 4294967296 for a 32-bit field. T is
  // unsigned, so from_chars takes no minus sign either.
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size())
    fail(fmt::format("{}: invalid value: {}, expected {}{}", key, text, expected, where(node)));
  return value;
}

// Walks the pairs of a mapping, refusing repeated keys and skipping unknown ones.
// Null counts as a mapping without keys.
using Readers = std::map<std::string, std::function<void(const YAML::Node&)>, std::less<>>;

void read_mapping(const YAML::Node& node, std::string_view type_name, const Readers& readers,
                  const std::vector<std::string_view>& required) {
  if (!node.IsNull() && !node.IsMap()) invalid_type(node, "", type_name);
  std::map<std::string, bool, std::less<>> seen;
  if (node.IsMap()) {
    for (const auto& pair : node) {
      if (!pair.first.IsScalar()) invalid_type(pair.first, "", "a field name");
      const std::string& key = pair.first.Scalar();
      auto reader = readers.find(key);
      // Unknown keys are skipped before the duplicate test, so a manifest with extra fields still
      // loads even if one of them is repeated.
      if (reader == readers.end()) continue;
      if (seen.contains(key)) fail(fmt::format("duplicate field `{}`{}", key, where(pair.first)));
      seen[key] = true;
      reader->second(pair.second);
    }
  }
  // A required key written without a value counts as seen; whether null is acceptable was up to
  // its reader. The first missing key in the order of the list is the one reported.
  for (auto key : required)
    if (!seen.contains(key)) fail(fmt::format("missing field `{}`{}", key, where(node)));
}

ModelEntry read_entry(const YAML::Node& node) {
  ModelEntry e;
  auto text = [](std::string& out, std::string_view key) {
    // The readers hold references into e and views of string literals, so they must be used before
    // e goes out of scope.
    return [&out, key](const YAML::Node& n) { out = read_text(n, key); };
  };
  auto list = [](std::vector<std::string>& out, std::string_view key) {
    return [&out, key](const YAML::Node& n) { out = read_text_list(n, key); };
  };
  Readers readers = {
      {"id", text(e.id, "id")},
      {"name", text(e.name, "name")},
      {"display_name", text(e.display_name, "display_name")},
      {"version", text(e.version, "version")},
      {"copyright", text(e.copyright, "copyright")},
      {"tool", text(e.tool, "tool")},
      {"tier", text(e.tier, "tier")},
      {"description", text(e.description, "description")},
      {"sample_rate", [&](const YAML::Node& n) { e.sample_rate = read_integer<std::uint32_t>(n, "sample_rate"); }},
      {"stems", list(e.stems, "stems")},
      {"min_memory_gb",
       [&](const YAML::Node& n) { e.min_memory_gb = read_integer<std::uint32_t>(n, "min_memory_gb"); }},
      {"file_name", text(e.file_name, "file_name")},
      {"engines", list(e.engines, "engines")},
      {"size_bytes", [&](const YAML::Node& n) { e.size_bytes = read_integer<std::uint64_t>(n, "size_bytes"); }},
      {"hash", text(e.hash, "hash")},
      {"hash_algo",
       [&](const YAML::Node& n) { e.hash_algo = n.IsNull() ? std::string("blake3") : read_text(n, "hash_algo"); }},
  };
  // hash_algo is the one known key not required. Written without a value it means "blake3"; left
  // out, the member keeps its initial value.
  read_mapping(node, "struct ModelEntry", readers,
               {"id", "name", "display_name", "version", "copyright", "tool", "tier", "description", "sample_rate",
                "stems", "min_memory_gb", "file_name", "engines", "size_bytes", "hash"});
  return e;
}

ModelManifest read_manifest(const YAML::Node& doc) {
  ModelManifest m;
  Readers readers = {
      {"schema_version",
       [&](const YAML::Node& n) { m.schema_version = read_integer<std::uint32_t>(n, "schema_version"); }},
      {"base_url", [&](const YAML::Node& n) { m.base_url = read_text(n, "base_url"); }},
      {"models",
       [&](const YAML::Node& n) {
         if (n.IsNull()) return;
         if (!n.IsSequence()) invalid_type(n, "models", "a sequence");
         std::size_t i = 0;
         for (const auto& item : n) {
           try {
             m.models.push_back(read_entry(item));
           } catch (const ReadError& err) {
             // Puts the index in front, counted from 0, so an error in the third entry starts with
             // "models[2]: ".
             fail(fmt::format("models[{}]: {}", i, err.message));
           }
           ++i;
         }
       }},
  };
  read_mapping(doc, "struct ModelManifest", readers, {"schema_version", "base_url", "models"});
  return m;
}

}  // namespace

common::Result<ModelManifest> read_model_manifest(std::string_view text) {
  try {
    YAML::Node doc = YAML::Load(std::string(text));
    // Empty text loads as a null document, which counts as a mapping without keys and fails with
    // missing field `schema_version`.
    return read_manifest(doc);
  } catch (const ReadError& err) {
    // ReadError does not derive from std::exception, so it needs its own handler; without it the
    // exception would escape.
    return common::fail(err.message, "yaml");
  } catch (const YAML::Exception& err) {
    return common::fail(err.what(), "yaml");
  } catch (const std::exception& err) {
    return common::fail(err.what(), "yaml");
  }
}

ModelEntry clone_model_entry(const ModelEntry& entry) { return entry; }

}  // namespace ovri::models

/*
 * Parses JSON text into a tree of Nodes that remember line and column, and moves data between JSON
 * and records described by a table of fields. The Parser is recursive: value, object and array
 * call one another and advance one shared cursor. read_fields then matches the tree against a
 * table and hands each matching value to that field's own reader. Failures travel as ReadError, an
 * error plus a position, until with_position folds the position into the message. Writing needs no
 * tree: write_fields builds Json directly.
 */
#include "common/json_record.h"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>

namespace common::json {

// ---- tree ----

Json Node::to_json() const {
  switch (kind) {
    case Kind::scalar:
      return scalar;
    case Kind::array: {
      Json out = Json::array();
      for (const auto& item : items) out.push_back(item.to_json());
      return out;
    }
    case Kind::object: {
      Json out = Json::object();
      // A Node can hold the same key twice, since members is a list. Assigning through operator[]
      // lets the last one win: {"a":1,"a":2} comes out as {"a":2}.
      for (const auto& member : members) out[member.key] = member.value.to_json();
      return out;
    }
  }
  return scalar;
}

// Json carries no positions, so begin, end and key_end keep their defaults in a tree built here.
Node Node::from_json(const Json& value) {
  Node node;
  if (value.is_array()) {
    node.kind = Kind::array;
    node.items.reserve(value.size());
    for (const auto& item : value) node.items.push_back(from_json(item));
  } else if (value.is_object()) {
    node.kind = Kind::object;
    node.members.reserve(value.size());
    for (const auto& [key, member] : value.items()) node.members.push_back(NodeMember{key, {}, from_json(member)});
  } else {
    node.scalar = value;
  }
  return node;
}

// ---- texts ----

Error missing_field(std::string_view key) { return Error{"missing_field", fmt::format("missing field `{}`", key)}; }

Error duplicate_field(std::string_view key) {
  return Error{"duplicate_field", fmt::format("duplicate field `{}`", key)};
}

Error unknown_variant(std::string_view value, const std::vector<std::string>& variants) {
  std::string listed;
  for (const auto& name : variants) {
    if (!listed.empty()) listed += ", ";
    listed += fmt::format("`{}`", name);
  }
  return Error{"unknown_variant", fmt::format("unknown variant `{}`, expected one of {}", value, listed)};
}

// Uses the same words for containers as the overload for Json, so messages read alike whichever
// form the value was in.
std::string describe_found(const Node& value) {
  switch (value.kind) {
    case Node::Kind::array:
      return "sequence";
    case Node::Kind::object:
      return "map";
    case Node::Kind::scalar:
      break;
  }
  return describe_found(value.scalar);
}

// A scalar is reported at its last character, a container at its opening bracket. In {"a": true}
// an error about the value points to column 10; in {"a": [1]} it points to column 7.
ReadError error_at(const Node& value, Error error) {
  return ReadError{std::move(error), value.kind == Node::Kind::scalar ? value.end : value.begin};
}

ReadError wrong_kind(const Node& value, std::string_view expected) {
  return error_at(value,
                  Error{"invalid_type", fmt::format("invalid type: {}, expected {}", describe_found(value), expected)});
}

Error with_position(ReadError error) {
  if (error.at.line != 0) {
    error.error.message += fmt::format(" at line {} column {}", error.at.line, error.at.column);
  }
  // The explicit move is needed because returning a member of a parameter would otherwise copy it.
  return std::move(error.error);
}

// Gives compact text on one line and leaves non-ASCII characters unescaped. With the replace
// handler invalid UTF-8 becomes U+FFFD, where the default handler would throw.
std::string to_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// ---- records ----

namespace detail {

namespace {

std::string length_expectation(const RecordTable& record_table) {
  const auto n = record_table.fields.size();
  return fmt::format("{} with {} element{}", record_table.expected, n, n == 1 ? "" : "s");
}

}  // namespace

// An object is matched by key, an array by the order of the table. The first failure ends the read
// after earlier fields' readers have already run on the record, so its content should not be used
// then. The record must be of the type the table's readers expect, as void* hides any mismatch
// from the compiler.
ReadResult<void> read_fields(const RecordTable& record_table, void* record, const Node& node) {
  const auto& fields = record_table.fields;
  if (node.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& member : node.members) {
      std::size_t i = 0;
      while (i < fields.size() && fields[i].key != member.key) ++i;
      if (i == fields.size()) continue;  // not ours: skipped whatever it holds
      // The repeat is refused before its value is read. Repeats of unknown keys pass, because
      // those were skipped above.
      if (seen[i]) return std::unexpected(ReadError{duplicate_field(member.key), member.key_end});
      seen[i] = true;
      if (auto r = fields[i].read(record, member.value); !r) return r;
    }
    // Missing fields can be judged only after the whole object, since members come in any order.
    // The error names the first one in table order, at the object's closing brace.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i] && fields[i].presence == FieldDef::Presence::required) {
        return std::unexpected(ReadError{missing_field(fields[i].key), node.end});
      }
    }
    return {};
  }
  if (node.is_array()) {
    const auto given = node.items.size();
    // Stricter than the object form: a field that is neither required nor defaulted may be missing
    // there but not here. With three fields of which the last is defaulted, arrays of two or three
    // elements fit, while one element gives "invalid length 1".
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= given) {
        // Only members that have a default may be left off the end.
        if (fields[i].presence == FieldDef::Presence::defaulted) continue;
        return std::unexpected(ReadError{invalid_length(given, length_expectation(record_table)), node.end});
      }
      if (auto r = fields[i].read(record, node.items[i]); !r) return r;
    }
    // Checked after the elements are read, so a bad element is reported ahead of a surplus one.
    if (given > fields.size()) {
      return std::unexpected(ReadError{invalid_length(given, length_expectation(record_table)), node.end});
    }
    return {};
  }
  return std::unexpected(wrong_kind(node, record_table.expected));
}

Json write_fields(const RecordTable& record_table, const void* record) {
  // Starting from an object makes a record with nothing to write come out as {} rather than null.
  Json out = Json::object();
  for (const auto& field : record_table.fields) {
    // All three conditions must hold to leave a key out; a field marked omit but without an
    // is_absent test is written regardless.
    if (field.absent == Absent::omit && field.is_absent && field.is_absent(record)) continue;
    assert(!out.contains(field.key) && "a record declares a key twice");
    out[field.key] = field.write(record);
  }
  return out;
}

}  // namespace detail

// ---- text ----

namespace {

// Reads one text once, front to back. Each reading method leaves pos_ just after what it consumed,
// and peek() needs an at_end() check first, since it indexes the text directly. Strings are copied
// into the nodes, so the tree does not refer back to the text.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  ReadResult<Node> document() {
    skip_whitespace();
    Node root;
    if (auto r = value(root, 0); !r) return std::unexpected(std::move(r.error()));
    skip_whitespace();
    if (pos_ < text_.size()) return std::unexpected(at_next("trailing characters"));
    return root;
  }

 private:
  // Where reading stopped: the column of the last character read.
  Position here() const { return {line_, pos_ - line_start_}; }
  // The column of the next character.
  Position next() const { return {line_, pos_ - line_start_ + 1}; }

  ReadError at_next(std::string_view message) const { return ReadError{Error{"syntax", std::string(message)}, next()}; }
  ReadError at_here(std::string_view message) const { return ReadError{Error{"syntax", std::string(message)}, here()}; }

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  // The sole place where line_ moves on, which is enough because string() refuses raw newlines. A
  // "\r\n" pair counts as one line break, as '\r' alone starts no line.
  void skip_whitespace() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == '\n') {
        ++pos_;
        ++line_;
        line_start_ = pos_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else {
        break;
      }
    }
  }

  // depth is the number of containers around this value. Arrays and objects return early because
  // they set their own end; scalars share the assignment at the bottom.
  ReadResult<void> value(Node& out, int depth) {
    if (at_end()) return std::unexpected(at_here("EOF while parsing a value"));
    out.begin = next();
    switch (peek()) {
      case '{':
        // The outermost container has depth 0, so kMaxDepth levels are accepted and the next is
        // refused. This bounds the parser's own recursion and also that of to_json() on the
        // resulting tree.
        if (static_cast<std::size_t>(depth) >= kMaxDepth) return std::unexpected(at_next("recursion limit exceeded"));
        return object(out, depth + 1);
      case '[':
        if (static_cast<std::size_t>(depth) >= kMaxDepth) return std::unexpected(at_next("recursion limit exceeded"));
        return array(out, depth + 1);
      case '"': {
        std::string s;
        if (auto r = string(s); !r) return r;
        out.scalar = std::move(s);
        break;
      }
      case 't':
        if (auto r = literal("true"); !r) return r;
        out.scalar = true;
        break;
      case 'f':
        if (auto r = literal("false"); !r) return r;
        out.scalar = false;
        break;
      case 'n':
        if (auto r = literal("null"); !r) return r;
        out.scalar = nullptr;
        break;
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
          if (auto r = number(out.scalar); !r) return r;
          break;
        }
        return std::unexpected(at_next("expected value"));
    }
    out.end = here();
    return {};
  }

  // Checks just the word itself. For "nulls" it succeeds after four letters, and document() then
  // reports trailing characters at column 5.
  ReadResult<void> literal(std::string_view word) {
    for (char c : word) {
      if (at_end()) return std::unexpected(at_here("EOF while parsing a value"));
      if (peek() != c) return std::unexpected(at_next("expected ident"));
      ++pos_;
    }
    return {};
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // Walks the JSON grammar first, because from_chars alone would also take forms such as "01" or
  // "1.". The conversion then runs over exactly the characters accepted here.
  ReadResult<void> number(Json& out) {
    const std::size_t start = pos_;
    bool integral = true;
    if (peek() == '-') ++pos_;
    if (at_end()) return std::unexpected(at_here("EOF while parsing a value"));
    if (peek() == '0') {
      ++pos_;
      if (!at_end() && is_digit(peek())) return std::unexpected(at_next("invalid number"));
    } else if (is_digit(peek())) {
      while (!at_end() && is_digit(peek())) ++pos_;
    } else {
      return std::unexpected(at_next("invalid number"));
    }
    if (!at_end() && peek() == '.') {
      integral = false;
      ++pos_;
      if (at_end()) return std::unexpected(at_here("EOF while parsing a value"));
      if (!is_digit(peek())) return std::unexpected(at_next("invalid number"));
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end()) return std::unexpected(at_here("EOF while parsing a value"));
      if (!is_digit(peek())) return std::unexpected(at_next("invalid number"));
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    if (integral) {
      // The sign picks the stored type: "-5" becomes a signed integer and "5" an unsigned one.
      // 18446744073709551616, one past the unsigned range, falls through to the floating point
      // conversion.
      if (*first == '-') {
        std::int64_t i = 0;
        if (auto [p, ec] = std::from_chars(first, last, i); ec == std::errc() && p == last) {
          out = i;
          return {};
        }
      } else {
        std::uint64_t u = 0;
        if (auto [p, ec] = std::from_chars(first, last, u); ec == std::errc() && p == last) {
          out = u;
          return {};
        }
      }
      // Too large for 64 bits: read as a floating point number.
    }
    double d = 0;
    auto [p, ec] = std::from_chars(first, last, d);
    // from_chars reports overflow and underflow with this same code and leaves d unchanged, so the
    // digits have to be looked at again to tell them apart.
    if (ec == std::errc::result_out_of_range) {
      // Too small reads as zero; too large is refused.
      if (too_large(std::string_view(first, last))) return std::unexpected(at_here("number out of range"));
      d = (*first == '-') ? -0.0 : 0.0;
    } else if (ec != std::errc() || p != last) {
      return std::unexpected(at_here("invalid number"));
    }
    if (!std::isfinite(d)) return std::unexpected(at_here("number out of range"));
    out = d;
    return {};
  }

  // For a number out of the range of a double: whether it is too large (rather than too small).
  static bool too_large(std::string_view s) {
    // Estimates the decimal exponent. "1e400" gives 1 + 400, above zero, so too large;
    // "0.001e-400" gives -2 - 400, so too small. A rough estimate will do, because numbers near 1
    // never get here.
    std::size_t i = 0;
    if (s[i] == '-') ++i;
    long magnitude = 0;  // decimal exponent of the first significant digit, plus one
    bool significant = false;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      if (significant || s[i] != '0') {
        significant = true;
        ++magnitude;
      }
    }
    if (i < s.size() && s[i] == '.') {
      for (++i; i < s.size() && is_digit(s[i]); ++i) {
        if (significant) continue;
        if (s[i] == '0')
          --magnitude;
        else
          significant = true;
      }
    }
    long exponent = 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      // number() has already made sure that a digit follows the e and its optional sign, so s[i]
      // exists here and after the sign.
      const bool negative = s[i] == '-';
      if (s[i] == '+' || s[i] == '-') ++i;
      // The cap keeps a long run of exponent digits from overflowing the long.
      for (; i < s.size(); ++i) exponent = std::min(exponent * 10 + (s[i] - '0'), 1000000L);
      if (negative) exponent = -exponent;
    }
    return significant && magnitude + exponent > 0;
  }

  ReadResult<unsigned> hex4() {
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return std::unexpected(at_here("EOF while parsing a string"));
      char c = peek();
      unsigned digit;
      if (c >= '0' && c <= '9')
        digit = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        digit = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        digit = static_cast<unsigned>(c - 'A' + 10);
      else
        return std::unexpected(at_next("invalid escape"));
      ++pos_;
      v = v * 16 + digit;
    }
    return v;
  }

  // Does not check cp. string() passes no surrogates, and a surrogate pair can reach 0x10FFFF at
  // most, so four bytes suffice. U+00E9 becomes C3 A9.
  static void append_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Length of the valid UTF-8 sequence at the current place, 0 when invalid.
  std::size_t utf8_length() const {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text_[pos_ + k]); };
    const unsigned char b0 = byte(0);
    std::size_t n;
    unsigned cp;
    // Lead bytes C0 and C1 could only begin overlong forms, and F5 upwards would exceed U+10FFFF,
    // so they are rejected along with stray continuation bytes.
    if (b0 >= 0xC2 && b0 <= 0xDF)
      n = 2, cp = b0 & 0x1Fu;
    else if (b0 >= 0xE0 && b0 <= 0xEF)
      n = 3, cp = b0 & 0x0Fu;
    else if (b0 >= 0xF0 && b0 <= 0xF4)
      n = 4, cp = b0 & 0x07u;
    else
      return 0;
    // Must come before the loop, which reads the n - 1 bytes after the lead byte.
    if (pos_ + n > text_.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
      if ((byte(k) & 0xC0) != 0x80) return 0;
      cp = (cp << 6) | (byte(k) & 0x3Fu);
    }
    // Refuses what the lead byte can't rule out: E0 80 80 decodes to 0, which belongs in one byte,
    // and ED A0 80 decodes to the surrogate D800.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return 0;
    }
    return n;
  }

  // Reads both values and keys, with the cursor on the opening quote. It appends to out, so
  // callers pass an empty string, and a failure leaves the part read so far in it.
  ReadResult<void> string(std::string& out) {
    ++pos_;  // opening quote
    while (true) {
      if (at_end()) return std::unexpected(at_here("EOF while parsing a string"));
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c < 0x20) return std::unexpected(at_next("control character (\\u0000-\\u001F) found while parsing a string"));
      if (c == '\\') {
        ++pos_;
        if (at_end()) return std::unexpected(at_here("EOF while parsing a string"));
        const char e = peek();
        // Stepping over the escape letter first makes at_here point to that letter when the escape
        // is unknown: for "\q" with its quotes, column 3.
        ++pos_;
        switch (e) {
          case '"':
            out += '"';
            break;
          case '\\':
            out += '\\';
            break;
          case '/':
            out += '/';
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case 'u': {
            auto hi = hex4();
            if (!hi) return std::unexpected(std::move(hi.error()));
            unsigned cp = *hi;
            if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(at_here("lone surrogate in hex escape"));
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              // Both characters must exist before they are indexed, so text that ends here is
              // reported as a lone surrogate, not as EOF.
              if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
                return std::unexpected(at_here("lone surrogate in hex escape"));
              }
              pos_ += 2;
              auto lo = hex4();
              if (!lo) return std::unexpected(std::move(lo.error()));
              if (*lo < 0xDC00 || *lo > 0xDFFF) return std::unexpected(at_here("lone surrogate in hex escape"));
              // Each half supplies ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
              // 0x1F600.
              cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
            }
            append_utf8(out, cp);
            break;
          }
          default:
            return std::unexpected(at_here("invalid escape"));
        }
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      const std::size_t n = utf8_length();
      if (n == 0) return std::unexpected(at_next("invalid unicode code point"));
      out.append(text_.substr(pos_, n));
      pos_ += n;
    }
  }

  // depth already counts this object, so it goes to the member values unchanged. Repeated keys are
  // kept in order of appearance; refusing them is left to read_fields.
  ReadResult<void> object(Node& out, int depth) {
    out.kind = Node::Kind::object;
    ++pos_;  // '{'
    skip_whitespace();
    if (at_end()) return std::unexpected(at_here("EOF while parsing an object"));
    if (peek() == '}') {
      ++pos_;
      out.end = here();
      return {};
    }
    while (true) {
      if (at_end()) return std::unexpected(at_here("EOF while parsing an object"));
      // An empty object has returned above, so a brace at this point can only follow a comma.
      if (peek() == '}') return std::unexpected(at_next("trailing comma"));
      if (peek() != '"') return std::unexpected(at_next("key must be a string"));
      NodeMember member;
      if (auto r = string(member.key); !r) return r;
      // Taken before whitespace is skipped, so that a duplicate-key error points to the key's
      // closing quote.
      member.key_end = here();
      skip_whitespace();
      if (at_end()) return std::unexpected(at_here("EOF while parsing an object"));
      if (peek() != ':') return std::unexpected(at_next("expected `:`"));
      ++pos_;
      skip_whitespace();
      if (auto r = value(member.value, depth); !r) return r;
      out.members.push_back(std::move(member));
      skip_whitespace();
      if (at_end()) return std::unexpected(at_here("EOF while parsing an object"));
      if (peek() == ',') {
        ++pos_;
        skip_whitespace();
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        out.end = here();
        return {};
      }
      return std::unexpected(at_next("expected `,` or `}`"));
    }
  }

  // Follows the same steps as object(). Each item is read into a local node and moved in once
  // complete, so a failed item is not added.
  ReadResult<void> array(Node& out, int depth) {
    out.kind = Node::Kind::array;
    ++pos_;  // '['
    skip_whitespace();
    if (at_end()) return std::unexpected(at_here("EOF while parsing a list"));
    if (peek() == ']') {
      ++pos_;
      out.end = here();
      return {};
    }
    while (true) {
      if (at_end()) return std::unexpected(at_here("EOF while parsing a list"));
      if (peek() == ']') return std::unexpected(at_next("trailing comma"));
      Node item;
      if (auto r = value(item, depth); !r) return r;
      out.items.push_back(std::move(item));
      skip_whitespace();
      if (at_end()) return std::unexpected(at_here("EOF while parsing a list"));
      if (peek() == ',') {
        ++pos_;
        skip_whitespace();
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        out.end = here();
        return {};
      }
      return std::unexpected(at_next("expected `,` or `]`"));
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  // Offset of the current line's first byte; columns are the distance from here, so it has to
  // change together with line_.
  std::size_t line_start_ = 0;
};

}  // namespace

ReadResult<Node> parse_text(std::string_view text) { return Parser(text).document(); }

}  // namespace common::json

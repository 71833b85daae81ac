/*
 * Parses semantic versions strictly and puts them in a total order. parse_version() cuts off the
 * build part, then the pre-release part, and reads what is left as exactly three numbers, stopping
 * at the first error. compare() goes from major to patch, then pre-release, then build, with
 * compare_idents() ordering the dotted lists. Build parts count in the order here, although semver
 * precedence leaves them out.
 */
#include "common/semver.h"

#include <algorithm>

namespace common::semver {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

common::Result<std::uint64_t> parse_number(std::string_view s, std::string_view what) {
  if (s.empty()) return common::fail("empty string, expected a " + std::string(what) + " version number");
  if (!all_digits(s)) {
    return common::fail("unexpected character in " + std::string(what) + " version number: '" + std::string(s) + "'");
  }
  if (s.size() > 1 && s[0] == '0') {
    return common::fail("invalid leading zero in " + std::string(what) + " version number");
  }
  std::uint64_t v = 0;
  for (char c : s) {
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so `v` never wraps. With v at 1844674407370955161 a next digit of
    // 5 still gives the maximum, while 6 is refused.
    if (v > (UINT64_MAX - d) / 10) {
      return common::fail("value of " + std::string(what) + " version number exceeds u64::MAX");
    }
    v = v * 10 + d;
  }
  return v;
}

common::Result<std::vector<std::string>> parse_idents(std::string_view s, bool pre) {
  std::vector<std::string> out;
  const std::string what = pre ? "pre-release" : "build metadata";
  size_t pos = 0;
  for (;;) {
    size_t dot = s.find('.', pos);
    std::string_view id = s.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    // Catches an empty list as well as a leading, doubled or trailing dot: "a." leaves an empty
    // last segment.
    if (id.empty()) return common::fail("empty identifier segment in " + what);
    if (!std::all_of(id.begin(), id.end(), is_ident_char)) {
      return common::fail("unexpected character in " + what + " identifier '" + std::string(id) + "'");
    }
    // Only pre-release numbers are refused a leading zero: "01" fails there but is allowed in a
    // build part, and so is "0a" in either.
    if (pre && all_digits(id) && id.size() > 1 && id[0] == '0') {
      return common::fail("invalid leading zero in pre-release identifier '" + std::string(id) + "'");
    }
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return out;
}

// The first differing identifier decides; if all shared ones are equal, the shorter list ranks
// lower, so alpha comes before alpha.1.
std::strong_ordering compare_idents(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool an = all_digits(a[i]), bn = all_digits(b[i]);
    std::strong_ordering o = std::strong_ordering::equal;
    if (an && bn) {
      // Numbers compare numerically (leading zeros may occur in build parts).
      std::string_view x = a[i], y = b[i];
      while (x.size() > 1 && x[0] == '0') x.remove_prefix(1);
      while (y.size() > 1 && y[0] == '0') y.remove_prefix(1);
      // Without leading zeros the longer number is the larger, so 9 ranks below 10 and no number
      // is too long to compare.
      o = x.size() != y.size() ? x.size() <=> y.size() : x.compare(y) <=> 0;
      // Equal values with different zeros still need an order: 1 ranks below 01.
      if (o == 0) o = a[i].size() <=> b[i].size();
    } else if (an != bn) {
      // A numeric identifier ranks below one with letters or hyphens.
      o = an ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      o = a[i].compare(b[i]) <=> 0;
    }
    if (o != 0) return o;
  }
  return a.size() <=> b.size();
}

}  // namespace

common::Result<Version> parse_version(std::string_view text) {
  if (text.empty()) return common::fail(std::string("empty string, expected a semver version"));
  Version v;
  std::string_view rest = text;
  // The plus goes first because a build part may contain hyphens: in 1.0.0+a-b the hyphen must not
  // start a pre-release.
  size_t plus = rest.find('+');
  std::string_view build;
  if (plus != std::string_view::npos) {
    build = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    auto b = parse_idents(build, false);
    if (!b) return common::fail(b.error());
    v.build = std::move(*b);
  }
  // The first hyphen splits; later ones belong to the identifiers, so 1.0.0-a-b has the
  // pre-release a-b.
  size_t dash = rest.find('-');
  if (dash != std::string_view::npos) {
    auto p = parse_idents(rest.substr(dash + 1), true);
    if (!p) return common::fail(p.error());
    v.pre = std::move(*p);
    rest = rest.substr(0, dash);
  }
  const char* names[] = {"major", "minor", "patch"};
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    size_t dot = i < 2 ? rest.find('.') : std::string_view::npos;
    if (i < 2 && dot == std::string_view::npos) {
      // With a dot missing, a bad number is reported ahead of the missing one: 1.x complains about
      // the minor, 1.2 about the absent patch.
      auto n = parse_number(rest, names[i]);
      if (!n) return common::fail(n.error());
      return common::fail("unexpected end of input while parsing " + std::string(names[i + 1]) + " version number");
    }
    auto n = parse_number(rest.substr(0, dot), names[i]);
    if (!n) return common::fail(n.error());
    *fields[i] = *n;
    if (i < 2) rest = rest.substr(dot + 1);
  }
  return v;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto o = a.major <=> b.major; o != 0) return o;
  if (auto o = a.minor <=> b.minor; o != 0) return o;
  if (auto o = a.patch <=> b.patch; o != 0) return o;
  // A pre-release ranks below the release.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto o = compare_idents(a.pre, b.pre); o != 0) return o;
  // 1.0.0 ranks below 1.0.0+1, so versions differing only in build are not equal.
  if (a.build.empty() != b.build.empty()) {
    return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return compare_idents(a.build, b.build);
}

}  // namespace common::semver

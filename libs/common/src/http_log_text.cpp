// What of the transfer library's own text may reach the log (see
// loggable_transfer_text in common/http_client.h).
#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include "common/http_client.h"

namespace common::http {

namespace {

constexpr std::string_view kRedacted = "…";

bool token_char(unsigned char c) {
  return std::isalnum(c) != 0 ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// "[name: value]" anywhere in the line, the way the library's HTTP/2 code
// repeats each request header ("h2h3 [authorization: Bearer x]",
// "[HTTP/2] [1] [:path: /f?sig=x]").
bool repeats_a_header(std::string_view line) {
  for (size_t open = line.find('['); open != std::string_view::npos; open = line.find('[', open + 1)) {
    size_t i = open + 1;
    if (i < line.size() && line[i] == ':') ++i;  // a pseudo-header (":path", ":authority")
    const size_t name_begin = i;
    while (i < line.size() && token_char(static_cast<unsigned char>(line[i]))) ++i;
    if (i > name_begin && i + 1 < line.size() && line[i] == ':' && line[i + 1] == ' ') return true;
  }
  return false;
}

bool ends_value(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0 || c == '\'' || c == '"' || c == '>' || c == ')' ||
         c == ']' || c == ',';
}

// Each "?" followed by text: the text up to the next blank or quote becomes "…".
std::string without_queries(std::string_view line) {
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    out.push_back(line[i]);
    if (line[i] != '?' || i + 1 >= line.size() || ends_value(line[i + 1])) continue;
    size_t end = i + 1;
    while (end < line.size() && !ends_value(line[end])) ++end;
    out.append(kRedacted);
    i = end - 1;
  }
  return out;
}

// The value after an authorization scheme or header name, to the end of the
// word (schemes) or of the line (the header), becomes "…".
std::string without_credentials(const std::string& line) {
  std::string out = line;
  const std::string folded = lower(line);
  struct Marker {
    std::string_view word;
    bool to_line_end;
  };
  constexpr Marker kMarkers[] = {
      {"authorization:", true}, {"cookie:", true}, {"bearer ", false}, {"basic ", false}, {"token=", false},
  };
  // Collect the spans first, then cut from the back so earlier offsets hold.
  std::vector<std::pair<size_t, size_t>> spans;
  for (const auto& m : kMarkers) {
    for (size_t at = folded.find(m.word); at != std::string::npos; at = folded.find(m.word, at + 1)) {
      size_t begin = at + m.word.size();
      while (begin < line.size() && line[begin] == ' ') ++begin;
      size_t end = begin;
      while (end < line.size() && (m.to_line_end || !ends_value(line[end]))) ++end;
      if (end > begin) spans.emplace_back(begin, end);
    }
  }
  std::sort(spans.begin(), spans.end());
  // Merge overlapping spans, then cut from the last one backwards.
  std::vector<std::pair<size_t, size_t>> merged;
  for (const auto& s : spans) {
    if (!merged.empty() && s.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, s.second);
    } else {
      merged.push_back(s);
    }
  }
  for (auto it = merged.rbegin(); it != merged.rend(); ++it) {
    out.replace(it->first, it->second - it->first, kRedacted);
  }
  return out;
}

}  // namespace

std::optional<std::string> loggable_transfer_text(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (text.empty() || repeats_a_header(text)) return std::nullopt;
  return without_credentials(without_queries(text));
}

}  // namespace common::http

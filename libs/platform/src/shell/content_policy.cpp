/*
 * Adds extra origins to the storage-related directives of a Content-Security-Policy string. The
 * policy is split into an ordered list of name and source pairs, the list is edited in place, and
 * the text is rebuilt from it with uniform separators. With no origins the policy comes back
 * unchanged, character for character.
 */
#include "platform/shell/content_policy.h"
#include "common/text.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace platform::shell {

namespace {

// The directives of a policy as (name, sources) pairs, in order.
std::vector<std::pair<std::string, std::string>> directives(std::string_view policy) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!policy.empty()) {
    auto semi = policy.find(';');
    std::string_view part = common::trim(policy.substr(0, semi), common::kBlanks);
    policy = semi == std::string_view::npos ? std::string_view{} : policy.substr(semi + 1);
    if (part.empty()) continue;
    auto space = part.find_first_of(" \t");
    std::string name(part.substr(0, space));
    // Directive names are case-insensitive, so they are lowered for the comparisons later; the
    // sources keep their case.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string sources(space == std::string_view::npos ? std::string_view{}
                                                        : common::trim(part.substr(space), common::kBlanks));
    out.emplace_back(std::move(name), std::move(sources));
  }
  return out;
}

}  // namespace

std::string add_policy_origins(std::string_view policy, const std::vector<std::string>& origins) {
  if (origins.empty()) return std::string(policy);
  auto list = directives(policy);
  std::optional<std::string> fallback;
  for (const auto& [name, sources] : list) {
    if (name == "default-src") fallback = sources;
  }
  // Each origin brings its own leading space, so extra can be appended to existing sources as is,
  // and substr(1) drops that space where it starts the list.
  std::string extra;
  for (const auto& o : origins) extra += " " + o;
  for (std::string_view wanted : kStorageDirectives) {
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& d) { return d.first == wanted; });
    if (it != list.end()) {
      // 'none' allows nothing and cannot be combined with sources.
      it->second = it->second == "'none'" ? extra.substr(1) : it->second + extra;
    } else if (fallback) {
      // A missing directive inherits from default-src, so the new one must repeat those sources:
      // 'self' becomes 'self' plus the origins. Without default-src nothing restricts it, and it
      // stays absent.
      std::string base = *fallback == "'none'" ? std::string() : *fallback;
      list.emplace_back(std::string(wanted), base.empty() ? extra.substr(1) : base + extra);
    }
  }
  std::string out;
  for (const auto& [name, sources] : list) {
    if (!out.empty()) out += "; ";
    out += sources.empty() ? name : name + " " + sources;
  }
  return out;
}

}  // namespace platform::shell

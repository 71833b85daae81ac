#pragma once
// The page's content security policy with the origins of signed storage
// added: the page sends file bytes to, and shows previews and recordings
// from, addresses that the service API signs on those origins.

#include <string>
#include <string_view>
#include <vector>

namespace platform::shell {

// The directives that gain the storage origins.
inline constexpr std::string_view kStorageDirectives[] = {"connect-src", "img-src", "media-src", "frame-src"};

// `policy` with each of `origins` appended to connect-src, img-src, media-src
// and frame-src. A directive the policy lacks is made from default-src's
// sources plus the origins (so it allows what it allowed before, and the
// origins); without default-src a missing directive is left out, since it
// restricts nothing. The origins must be checked origins ("https://host[:port]"):
// they are copied as they are. No origins: the policy unchanged.
std::string add_policy_origins(std::string_view policy, const std::vector<std::string>& origins);

}  // namespace platform::shell

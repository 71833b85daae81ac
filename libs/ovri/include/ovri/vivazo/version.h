#pragma once
// The update lock compares versions with the shared semantic-version rules.

#include "common/semver.h"

namespace ovri::vivazo {

using common::semver::compare;
using common::semver::parse_version;
using common::semver::Version;

}  // namespace ovri::vivazo

#pragma once
// A 32-bit float as a JSON number in its own shortest form (0.46f is written
// 0.46, not 0.46000000834465027); not finite: null.

#include "common/json.h"

namespace velmora::app::audio {

common::Json json_f32(float value);

}  // namespace velmora::app::audio

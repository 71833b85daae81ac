#pragma once
// Output samples in the device's own format. Integers: the value times the
// format's scale (32767 for I16, 2^31 for I32), truncated toward zero and
// saturated to the type's range, so 1.0 gives 32767 and 2147483647; NaN gives 0.

#include <cstdint>
#include <limits>
#include <type_traits>

namespace velmora::app::audio {

template <class T>
T to_device_sample(float x) noexcept {
  if constexpr (std::is_same_v<T, float>) {
    return x;
  } else {
    static_assert(std::is_same_v<T, std::int16_t> || std::is_same_v<T, std::int32_t>);
    constexpr double scale = std::is_same_v<T, std::int16_t> ? 32767.0 : 2147483648.0;
    const double v = static_cast<double>(x) * scale;
    if (v != v) return 0;
    if (v >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    if (v <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
    return static_cast<T>(v);  // truncates toward zero
  }
}

}  // namespace velmora::app::audio

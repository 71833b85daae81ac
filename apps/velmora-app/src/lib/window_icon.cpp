/*
 * Computes the pixels on the first call and keeps them in a function-local static, so later calls
 * return a reference to the same array.
 */
#include "lib/window_icon.h"

namespace velmora::app {

// A filled ring in the brand colour on transparent ground.
const std::array<std::uint8_t, kWindowIconSize * kWindowIconSize * 4>& window_icon_rgba() {
  static const auto pixels = [] {
    std::array<std::uint8_t, kWindowIconSize * kWindowIconSize * 4> px{};
    for (int y = 0; y < kWindowIconSize; ++y) {
      for (int x = 0; x < kWindowIconSize; ++x) {
        // The centre lies midway between pixels 15 and 16. Pixel (1, 15) has r2 = 210.5 and is on;
        // (0, 15) has 240.5, over the limit of 240.25, and is off.
        double dx = x - 15.5, dy = y - 15.5;
        double r2 = dx * dx + dy * dy;
        bool on = r2 <= 15.5 * 15.5 && r2 >= 6.0 * 6.0;
        std::uint8_t* p = &px[static_cast<std::size_t>(y * kWindowIconSize + x) * 4];
        p[0] = 0x3b;
        p[1] = 0x2a;
        p[2] = 0x7a;
        p[3] = on ? 0xff : 0x00;
      }
    }
    return px;
  }();
  return pixels;
}

}  // namespace velmora::app

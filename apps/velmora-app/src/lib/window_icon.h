#pragma once
// The product mark as the window's icon: 32 x 32 pixels, 8-bit RGBA rows. The
// same pixels are written at build time as the icon of the desktop entry
// (hicolor theme, "velmora"), so the window and the launcher show one image.

#include <array>
#include <cstdint>

namespace velmora::app {

inline constexpr int kWindowIconSize = 32;

const std::array<std::uint8_t, kWindowIconSize * kWindowIconSize * 4>& window_icon_rgba();

}  // namespace velmora::app

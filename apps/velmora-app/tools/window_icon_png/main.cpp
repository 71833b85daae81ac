// Build-time tool: writes the window's icon (lib/window_icon.cpp) as the PNG
// of the desktop entry, so the launcher and the window show the same image.
// Usage: velmora_window_icon_png OUTPUT.png
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>

#include "lib/window_icon.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.png\n", argv[0]);
    return 2;
  }
  using velmora::app::kWindowIconSize;
  const auto& pixels = velmora::app::window_icon_rgba();
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, kWindowIconSize,
                                               kWindowIconSize, kWindowIconSize * 4, nullptr, nullptr);
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, argv[1], "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::fprintf(stderr, "cannot write %s: %s\n", argv[1], error != nullptr ? error->message : "unknown error");
    if (error != nullptr) g_error_free(error);
    return 1;
  }
  return 0;
}

#pragma once
// Owning pointers for the GObjects the shell creates and keeps.

#include <gio/gio.h>
#include <glib-object.h>

#include <memory>

namespace platform::shell::gtk {

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
using GFilePtr = std::unique_ptr<GFile, GObjectUnref>;

struct GErrorFree {
  void operator()(GError* e) const {
    if (e != nullptr) g_error_free(e);
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFree>;

}  // namespace platform::shell::gtk

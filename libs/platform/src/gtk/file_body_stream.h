#pragma once
// A GInputStream over a FileBody: the web view reads a local file's answer
// piece by piece (GIO runs the reads of a stream without a pollable source
// on its worker threads, never on the main loop).

#include <gio/gio.h>

#include <memory>

#include "platform/shell/local_file.h"

namespace platform::shell::gtk {

// A new stream (the caller owns the reference) that shares `body`.
GInputStream* file_body_stream_new(std::shared_ptr<FileBody> body);

}  // namespace platform::shell::gtk

/*
 * Adapts a shared FileBody to GIO's input stream interface by overriding only the read and
 * finalize steps. Creation stores a share of the body in the stream, reads pass straight through
 * to it, and finalizing gives the share up.
 */
#include "file_body_stream.h"

#include <cerrno>

namespace platform::shell::gtk {

namespace {

// GObject allocates this as plain zeroed memory and runs no C++ constructors or destructors, so
// the shared_ptr is held through a heap pointer.
struct FileBodyStream {
  GInputStream parent;
  std::shared_ptr<FileBody>* body;  // owned
};

struct FileBodyStreamClass {
  GInputStreamClass parent_class;
};

// Generates `file_body_stream_get_type` and the `file_body_stream_parent_class` that finalize
// chains to.
G_DEFINE_TYPE(FileBodyStream, file_body_stream, G_TYPE_INPUT_STREAM)

gssize file_body_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                             GError** error) {
  if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
  auto* self = reinterpret_cast<FileBodyStream*>(stream);
  long long n = (*self->body)->read(static_cast<char*>(buffer), count);
  if (n < 0) {
    // Saved at once, since the calls below could change errno.
    const int err = errno;
    g_set_error(error, G_IO_ERROR, g_io_error_from_errno(err), "cannot read the file: %s", g_strerror(err));
    return -1;
  }
  // Zero tells GIO that the stream has ended.
  return static_cast<gssize>(n);
}

void file_body_stream_finalize(GObject* object) {
  delete reinterpret_cast<FileBodyStream*>(object)->body;
  // Chaining up comes last: the parent releases the instance's own state.
  G_OBJECT_CLASS(file_body_stream_parent_class)->finalize(object);
}

void file_body_stream_class_init(FileBodyStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = file_body_stream_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = file_body_stream_read;
}

// Null until file_body_stream_new fills it in; deleting null in finalize is harmless.
void file_body_stream_init(FileBodyStream* self) { self->body = nullptr; }

}  // namespace

GInputStream* file_body_stream_new(std::shared_ptr<FileBody> body) {
  auto* stream = static_cast<FileBodyStream*>(g_object_new(file_body_stream_get_type(), nullptr));
  stream->body = new std::shared_ptr<FileBody>(std::move(body));
  return G_INPUT_STREAM(stream);
}

}  // namespace platform::shell::gtk

#pragma once
// GLib's log messages (WebKitGTK, GTK, libsecret, GIO, ...) routed into the
// application's log pipeline, each with the target "glib::{domain}" ("glib"
// without a domain), so they pass the same filter and reach the same outputs.

namespace platform::log {

// Installs the route once per process; later calls do nothing. Call it right
// after the pipeline is installed, before GLib has logged anything.
void route_glib_log();

}  // namespace platform::log

#pragma once
// FFmpeg's log messages routed into the application's log pipeline, each with
// the target "ffmpeg::{component}" (the demuxer, decoder or encoder that
// speaks, "ffmpeg" without one), so they pass the same filter.

namespace velmora::dozozuva {

// Installs the route once per process; every road into FFmpeg calls it first.
void route_ffmpeg_log();

}  // namespace velmora::dozozuva

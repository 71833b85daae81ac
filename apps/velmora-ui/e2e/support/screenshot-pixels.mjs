// Reads a PNG screenshot back as pixels (decoded by ffmpeg), so a journey can
// check what was really drawn.
import { execFileSync } from 'node:child_process';

/** The RGB pixels of a PNG: {width, height, rgb} with 3 bytes per pixel. */
export function decodePng(png) {
  const probe = JSON.parse(
    execFileSync('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-show_entries', 'stream=width,height', '-of', 'json', '-i', '-'], {
      input: png,
      encoding: 'utf8',
    }),
  );
  const { width, height } = probe.streams[0];
  const rgb = execFileSync('ffmpeg', ['-v', 'error', '-f', 'png_pipe', '-i', '-', '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'], {
    input: png,
    maxBuffer: 1 << 28,
  });
  return { width, height, rgb };
}

/** How many pixels lie within `tolerance` of the colour "#rrggbb" on every channel. */
export function countNear({ rgb }, color, tolerance = 40) {
  const n = parseInt(color.slice(1), 16);
  const want = [(n >> 16) & 255, (n >> 8) & 255, n & 255];
  let count = 0;
  for (let i = 0; i + 2 < rgb.length; i += 3) {
    if (Math.abs(rgb[i] - want[0]) <= tolerance && Math.abs(rgb[i + 1] - want[1]) <= tolerance && Math.abs(rgb[i + 2] - want[2]) <= tolerance) count++;
  }
  return count;
}

#pragma once
// A stand-in for the split tools, written by the tests into a temporary
// working folder and run by Debian's /usr/bin/python3 (standard library
// only): as "tools/model-tools/<script>.py" it speaks the separation-script
// protocol, as "demucs/__main__.py" (found by "python -m demucs" from the
// working folder) it acts as demucs.
//
// `tool_fake_source(scenarios, records)` bakes in two absolute paths:
// - the scenario file, a JSON object keyed by the source file's name, so one
//   working folder serves many runs;
// - the folder where each run records, before anything else, what it was
//   given: its whole command line (from /proc/self/cmdline, interpreter
//   included), PYTHONPATH, the secret settings it can see, its descriptors
//   from 3 up, where its standard input comes from and the device and inode
//   its source path leads to, as "<source name>.json".
//
// A scenario, every key optional:
//   "stdout": [lines], "stderr": [lines]    written with "\n" after each
//   "stderr_raw": text                      written as it is ("\r" bars)
//   "stdout_bytes", "stderr_bytes": n       filler lines, n bytes in all
//   "wavs": [{"name", "channels", "rate", "frames", "amp"}]
//                                           32-bit float WAV files in the
//                                           output folder (a sine per channel)
//   "raw_files": {"bass.mp3": "text"}       other files there
//   "result": value                         "RESULT:" + JSON ("$OUT" in texts
//                                           becomes the output folder); a
//                                           text is written unchanged
//   "exit": n, "signal": true               how it ends
//   "swap_source": path                     first replaced by a FIFO (as
//                                           another process could swap it)
//   "read_source": true                     then the source read whole, its
//                                           bytes recorded as "<name>.read"
// demucs writes its stems to <-o>/<-n>/<source stem>/ and, without "wavs",
// every stem file of its mode as a short stereo WAV.

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "fake_script.h"

namespace separation_test {

inline std::string tool_fake_source(std::string_view scenarios, std::string_view records) {
  return fmt::format(R"PY(SCENARIOS = {:?}
RECORDS = {:?}
)PY",
                     scenarios, records) +
         R"PY(import json, math, os, signal, struct, sys
)PY" + std::string(kFakeStreams) +
         R"PY(

with open("/proc/self/cmdline", "rb") as f:
    cmdline = [a.decode("utf-8", "surrogateescape") for a in f.read().split(b"\0")[:-1]]
demucs = os.path.basename(os.path.dirname(os.path.abspath(__file__))) == "demucs"
argv = sys.argv
if demucs:
    source = argv[-1]
    model = argv[argv.index("-n") + 1]
    out_dir = os.path.join(argv[argv.index("-o") + 1], model, os.path.splitext(os.path.basename(source))[0])
else:
    source = argv[1]
    out_dir = argv[2]
name = os.path.basename(source)

fds = open_descriptors()
record = {"argv": cmdline, "pythonpath": os.environ.get("PYTHONPATH"),
          "secrets": sorted(k for k in os.environ if k.startswith("VELMORA_MODEL_KEY") or k == "VELMORA_KEYCHAIN"),
          "fds": fds, "stdin": os.readlink("/proc/self/fd/0")}
try:
    st = os.stat(source)
    record["source_file"] = [st.st_dev, st.st_ino]
except OSError:
    record["source_file"] = None
os.makedirs(RECORDS, exist_ok=True)
with open(os.path.join(RECORDS, name + ".part"), "w") as f:
    json.dump(record, f)
os.replace(os.path.join(RECORDS, name + ".part"), os.path.join(RECORDS, name + ".json"))

scenario = {}
if os.path.exists(SCENARIOS):
    with open(SCENARIOS) as f:
        scenario = json.load(f).get(name, {})

if "swap_source" in scenario:
    os.remove(scenario["swap_source"])
    os.mkfifo(scenario["swap_source"])
if scenario.get("read_source"):
    with open(source, "rb") as f:
        read = f.read()
    with open(os.path.join(RECORDS, name + ".read"), "wb") as f:
        f.write(read)

def write_wav(path, channels, rate, frames, amp):
    data = bytearray()
    for n in range(frames):
        for c in range(channels):
            data += struct.pack("<f", amp * math.sin(2 * math.pi * (110 * (c + 1)) * n / rate + c))
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " +
                struct.pack("<IHHIIHH", 16, 3, channels, rate, rate * 4 * channels, 4 * channels, 32) +
                b"data" + struct.pack("<I", len(data)) + bytes(data))

os.makedirs(out_dir, exist_ok=True)
wavs = scenario.get("wavs")
if wavs is None and demucs:
    if "--two-stems" in argv:
        stems = ["vocals", "no_vocals"]
    elif model == "htdemucs_6s":
        stems = ["vocals", "drums", "bass", "guitar", "piano", "other"]
    else:
        stems = ["vocals", "drums", "bass", "other"]
    skip = set(scenario.get("skip", []))
    wavs = [{"name": s + ".wav", "amp": 0.1 * (i + 1)} for i, s in enumerate(stems) if s + ".wav" not in skip]
for w in wavs or []:
    write_wav(os.path.join(out_dir, w["name"]), w.get("channels", 2), w.get("rate", 44100), w.get("frames", 64),
              w.get("amp", 0.25))
for file_name, text in scenario.get("raw_files", {}).items():
    with open(os.path.join(out_dir, file_name), "w") as f:
        f.write(text)

write_streams(scenario)

def with_out(value):
    if isinstance(value, str):
        return value.replace("$OUT", out_dir)
    if isinstance(value, list):
        return [with_out(v) for v in value]
    if isinstance(value, dict):
        return {k: with_out(v) for k, v in value.items()}
    return value

if "result" in scenario:
    write_result(with_out(scenario["result"]))
end(scenario)
)PY";
}

}  // namespace separation_test

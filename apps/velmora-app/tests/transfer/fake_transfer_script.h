#pragma once
// A stand-in for the transfer scripts (rvc_inference.py, preprocess_audio.py,
// ddsp_google_inference.py, ddsp_tflite_inference.py, ddsp_inference.py),
// written by the tests under every one of those names into a temporary
// "tools/model-tools" folder and run through ".venv/bin/python" (a link to
// Debian's /usr/bin/python3) or a "python3" found on PATH. Standard library
// only.
//
// Before anything else it records its argv, PYTHONPATH, standard input (the
// link behind descriptor 0 and what it reads there), its open descriptors
// from 3 up and the device and inode its "--input" leads to into
// "records/{script}-{pid}.json" beside itself. Then it follows
// "{script}.scenario.json" beside itself, when there is one:
//   "stdout": lines to print (each may hold "\udcff"-style escapes for
//             bytes that are not UTF-8),
//   "stderr": lines to print on standard error, "stderr_bytes": filler bytes
//             ("fff...") there first,
//   "barrier": {"glob": pattern, "count": n} waits (10 s at most) until n
//             files match the pattern, so that concurrent calls overlap,
//   "output": "copy" (default: the "--input" file's bytes with the script's
//             name before them), or "none",
//   "exit": the exit status, "signal": true to end by SIGKILL.

#include <string>
#include <string_view>

#include "fake_script.h"

namespace transfer_test {

inline const std::string kFakeTransferScript = std::string(R"PY(import glob, json, os, signal, sys, time
)PY") + std::string(separation_test::kFakeStreams) +
                                               R"PY(

here = os.path.dirname(os.path.abspath(__file__))
name = os.path.basename(__file__)
argv = sys.argv

def arg(flag):
    return argv[argv.index(flag) + 1] if flag in argv else None

record = {"script": name, "argv": argv, "pythonpath": os.environ.get("PYTHONPATH"), "fds": open_descriptors(),
          "stdin": os.readlink("/proc/self/fd/0"), "stdin_text": sys.stdin.read(),
          "secret": os.environ.get("VELMORA_MODEL_KEY")}
try:
    st = os.stat(arg("--input"))
    record["input_file"] = [st.st_dev, st.st_ino]
except (OSError, TypeError):
    record["input_file"] = None
records = os.path.join(here, "records")
os.makedirs(records, exist_ok=True)
part = os.path.join(records, "%s-%d.json.part" % (name, os.getpid()))
with open(part, "w") as f:
    json.dump(record, f)
os.rename(part, part[:-5])

scenario = {}
path = os.path.join(here, name + ".scenario.json")
if os.path.exists(path):
    with open(path) as f:
        scenario = json.load(f)

write_streams(scenario)

output = arg("--output")
if output is not None and scenario.get("output", "copy") == "copy":
    source = arg("--input")
    with open(source, "rb") as f:
        data = f.read()
    with open(output, "wb") as f:
        f.write(name.encode() + b"\n" + data)

barrier = scenario.get("barrier")
if barrier:
    deadline = time.monotonic() + 10
    while len(glob.glob(barrier["glob"])) < barrier["count"] and time.monotonic() < deadline:
        time.sleep(0.01)

end(scenario)
)PY";

}  // namespace transfer_test

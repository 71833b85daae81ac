#pragma once
// A stand-in for the separation scripts, written by the tests into a
// temporary tree and run by Debian's /usr/bin/python3 (standard library only).
//
// It reads its scenario from "scenario.json" in the output folder (its third
// argument) and records, before anything else, its argv, environment, open
// descriptors from 3 up, where its standard input comes from, and the length
// and SHA-256 of the shared-memory segment named after "--shm-name", into
// "fake-record.json" in the output folder. Then, as the scenario says: waits
// for a file to appear, prints progress lines and filler bytes, error lines,
// writes stem files, prints "RESULT:" with the result, and ends with an exit
// status or a signal.

#include <string_view>

namespace separation_test {

inline constexpr std::string_view kFakeScript = R"PY(import hashlib, json, os, signal, sys, time

argv = sys.argv
out_dir = argv[2] if len(argv) > 2 else "."

def arg(name):
    return argv[argv.index(name) + 1] if name in argv else None

fds = []
for fd in range(3, 1024):
    try:
        os.fstat(fd)
        fds.append(fd)
    except OSError:
        pass

scenario = {}
path = os.path.join(out_dir, "scenario.json")
if os.path.exists(path):
    with open(path) as f:
        scenario = json.load(f)

record = {"argv": argv, "env": dict(os.environ), "fds": fds, "stdin": os.readlink("/proc/self/fd/0"),
          "stdin_text": sys.stdin.read()}
name = arg("--shm-name")
if name is not None:
    with open("/dev/shm/" + name, "rb") as f:
        data = f.read()
    record["shm_length"] = len(data)
    record["shm_sha256"] = hashlib.sha256(data).hexdigest()
with open(os.path.join(out_dir, "fake-record.json.part"), "w") as f:
    json.dump(record, f)
os.rename(os.path.join(out_dir, "fake-record.json.part"), os.path.join(out_dir, "fake-record.json"))

if "wait_for" in scenario:
    while not os.path.exists(scenario["wait_for"]):
        time.sleep(0.01)

out = sys.stdout.buffer
err = sys.stderr.buffer
for line in scenario.get("stdout", ['{"stage":"separating","percent":40}']):
    out.write(line.encode("utf-8", "surrogateescape") + b"\n")
    out.flush()
for stream, key in ((out, "stdout_bytes"), (err, "stderr_bytes")):
    left = scenario.get(key, 0)
    while left > 0:
        n = min(left, 1024)
        stream.write(b"f" * (n - 1) + b"\n")
        left -= n
    stream.flush()
for line in scenario.get("stderr", []):
    err.write(line.encode("utf-8", "surrogateescape") + b"\n")
err.flush()
for stem in scenario.get("files", ["vocals.wav"]):
    with open(os.path.join(out_dir, stem), "wb") as f:
        f.write(b"RIFF")
result = scenario.get("result", {
    "stems": [{"stemType": "vocals", "label": "Vocals", "path": os.path.join(out_dir, "vocals.wav"), "sizeMb": 0}],
    "outputDir": out_dir, "durationMs": 987654321, "modelUsed": scenario.get("model_used", "bs_roformer")})
if result is not None:
    out.write(b"RESULT:" + (result if isinstance(result, str) else json.dumps(result)).encode() + b"\n")
    out.flush()
if scenario.get("signal"):
    os.kill(os.getpid(), signal.SIGKILL)
sys.exit(scenario.get("exit", 0))
)PY";

}  // namespace separation_test

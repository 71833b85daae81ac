"""Runs tessel_separate through one velmora-invoke process and times it.

Usage: invoke_separate.py VELMORA_INVOKE TIER IDLE_SECONDS SONG...

Starts the program (under the command prefix in the environment variable
INVOKE_PREFIX, split on spaces, e.g. "taskset -c 0-3"), opens the store, then
separates each song with the tier, one after the other. Prints one line per
song: the wall seconds of the request, the reply's durationMs in seconds, the
chunks reported and the CPU seconds the process spent on the request (from
/proc/PID/stat). With IDLE_SECONDS > 0 it then waits that long with nothing
to do and prints "idle SECONDS CPU_SECONDS", the process's CPU time over the
wait. The environment (settings of the stand-ins, the model key, the data
folders) is passed on unchanged.
"""
import json
import os
import subprocess
import sys
import time


def main():
    invoke, tier, idle, songs = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4:]
    prefix = os.environ.get("INVOKE_PREFIX", "").split()
    proc = subprocess.Popen(prefix + [invoke], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True, bufsize=1)
    tick = os.sysconf("SC_CLK_TCK")

    def cpu_seconds():
        with open(f"/proc/{proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / tick  # utime, stime

    def call(cmd, args, rid):
        proc.stdin.write(json.dumps({"cmd": cmd, "args": args, "id": rid}) + "\n")
        chunks = 0
        for line in proc.stdout:
            msg = json.loads(line)
            payload = msg.get("payload")
            if msg.get("event") == "stems-progress" and str(payload.get("stage", "")).startswith("chunk_"):
                chunks += 1
            if msg.get("id") == rid:
                if "err" in msg:
                    sys.exit(f"{cmd} failed: {msg['err']}")
                return msg["ok"], chunks
        sys.exit(f"velmora-invoke ended before replying to {cmd}")

    call("init_shelter", {}, "open")
    for n, song in enumerate(songs):
        cpu0, t0 = cpu_seconds(), time.monotonic()
        request = {"filePath": song, "artist": "Bench", "songName": f"s{n}", "tier": tier}
        reply, chunks = call("tessel_separate", {"request": request}, f"run{n}")
        wall, cpu = time.monotonic() - t0, cpu_seconds() - cpu0
        print(f"{wall:.3f} {reply['durationMs'] / 1000:.3f} {chunks} {cpu:.2f}", flush=True)
    if idle > 0:
        cpu0 = cpu_seconds()
        time.sleep(idle)
        print(f"idle {idle:.0f} {cpu_seconds() - cpu0:.2f}", flush=True)
    proc.stdin.close()
    proc.wait()


if __name__ == "__main__":
    main()

#!/bin/sh
# First inputs of the update manifest fuzzer, written into the folder $1: a
# signature file (the fuzzer also feeds it as Base64), a manifest carrying it,
# a public key file, and manifests that stop at each of the reader's checks.
set -eu
python3 - "$1" <<'PY'
import base64, json, sys
from pathlib import Path
out = Path(sys.argv[1])
key_id = bytes(range(1, 9))
signature = "\n".join([
    "untrusted comment: signature from the release key",
    base64.b64encode(b"ED" + key_id + bytes(64)).decode(),
    "trusted comment: velmora 0.5.0 linux-x86_64",
    base64.b64encode(bytes(range(64))).decode(),
]) + "\n"
(out / "signature").write_text(signature)
(out / "legacy").write_text(signature.replace(base64.b64encode(b"ED" + key_id + bytes(64)).decode(),
                                              base64.b64encode(b"Ed" + key_id + bytes(64)).decode()))
(out / "key").write_text("untrusted comment: release key\n" + base64.b64encode(b"Ed" + key_id + bytes(32)).decode() + "\n")
def manifest(name, **fields):
    (out / name).write_text(json.dumps(fields))
platforms = {"linux-x86_64": {"url": "https://example.org/velmora-0.5.0.tar.gz",
                              "signature": base64.b64encode(signature.encode()).decode()}}
manifest("manifest", version="0.5.0", notes="Fixes.", pub_date="2026-05-01T10:00:00Z", platforms=platforms)
manifest("loopback", version="1.0.0-rc.1", platforms={"linux-x86_64": {"url": "http://127.0.0.1:9/p", "signature": "%%"}})
manifest("older", version="0.4.1", platforms=platforms)
manifest("no_package", version="0.6.0", platforms={})
manifest("bad_version", version="v0.5", platforms=platforms)
PY

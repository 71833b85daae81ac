#!/usr/bin/env bash
# Makes a release that the updater accepts from a build:
#   OUT/velmora-<version>-linux-x86_64.tar.gz   bin/velmora (and bin/velmora-invoke)
#   OUT/velmora-<version>-linux-x86_64.tar.gz.minisig
#   OUT/latest/manifest.json                    {version, notes, pub_date, platforms}
# The package is signed with minisign (prehashed) and the trusted comment
# "velmora <version> linux-x86_64": the updater installs a package only when
# its signed comment names the version the manifest offers.
# Usage: scripts/package-release.sh --key SECRET_KEY --url BASE_URL --out DIR
#                                   [--build BUILD_DIR] [--notes NOTES_FILE]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build" key="" url="" out="" notes=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --key) key="$2"; shift 2 ;;
    --url) url="${2%/}"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --notes) notes="$2"; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
if [ -z "$key" ] || [ -z "$url" ] || [ -z "$out" ]; then
  echo "usage: $0 --key SECRET_KEY --url BASE_URL --out DIR [--build BUILD_DIR] [--notes NOTES_FILE]" >&2
  exit 2
fi
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt" 2>/dev/null || true)"
if [ -z "$version" ]; then echo "no project version in $build/CMakeCache.txt" >&2; exit 1; fi

name="velmora-$version-linux-x86_64.tar.gz"
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/bin" "$out/latest"
install -m 0755 "$build/bin/velmora" "$stage/bin/velmora"
if [ -x "$build/bin/velmora-invoke" ]; then install -m 0755 "$build/bin/velmora-invoke" "$stage/bin/velmora-invoke"; fi
tar -C "$stage" --owner=0 --group=0 -czf "$out/$name" bin
minisign -S -s "$key" -m "$out/$name" -x "$out/$name.minisig" -t "velmora $version linux-x86_64"

/usr/bin/python3 - "$version" "$url/$name" "$out/$name.minisig" "$notes" "$out/latest/manifest.json" <<'PY'
import base64, datetime, json, sys
version, url, sig, notes, manifest = sys.argv[1:6]
text = open(notes, encoding="utf-8").read() if notes else ""
with open(sig, "rb") as f:
    signature = base64.b64encode(f.read()).decode()
data = {
    "version": version,
    "notes": text,
    "pub_date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
    "platforms": {"linux-x86_64": {"url": url, "signature": signature}},
}
with open(manifest, "w", encoding="utf-8") as f:
    json.dump(data, f, indent=2)
PY
echo "release $version: $out/$name, $out/latest/manifest.json"

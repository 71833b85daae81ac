#!/bin/sh
# First inputs of the manifest fuzzer, written into the folder $1.
set -eu
cat >"$1/manifest" <<'YAML'
schema_version: 1
base_url: ""
models:
  - id: tessel-lite-v1
    name: tessel-lite
    display_name: Tessel Lite
    version: "1.0"
    copyright: C
    tool: tessel
    tier: lite
    description: Two stems.
    sample_rate: 44100
    stems: [vocals, instrumental]
    min_memory_gb: 4
    file_name: tessel-lite-v1.quib
    engines: [vavu, uru]
    size_bytes: 0x10
    hash: ""
    hash_algo: blake3
YAML
printf 'schema_version: 1\nbase_url: a\nbase_url: b\nmodels: []\n' >"$1/repeated"
printf 'schema_version: 1\nbase_url: b\nmodels:\n  -\n  - {id: x}\n' >"$1/elements"
printf '{schema_version: 4294967296, base_url: [1], models: {a: 1}}\n' >"$1/flow"

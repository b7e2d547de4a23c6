#!/usr/bin/env bash
# Builds the Linux programs into build/release.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$root" -B "$root/build/release" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
cmake --build "$root/build/release" -j"$(nproc)" >/dev/null

#!/usr/bin/env bash
# Cross-builds control_sender.exe and control_listen.exe into build/windows and packs them with the
# README into dist/control_sender-VERSION-windows-x86_64.zip.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" g++-mingw-w64-x86-64-posix
cmake -S "$root" -B "$root/build/windows" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build "$root/build/windows" -j"$(nproc)" >/dev/null
mkdir -p "$root/dist"
(cd "$root/build/windows" && cpack -B "$root/dist" >/dev/null)
rm -rf "$root/dist/_CPack_Packages"
ls "$root"/dist/*.zip

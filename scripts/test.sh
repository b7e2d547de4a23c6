#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
"$root/scripts/install-deps.sh" g++-mingw-w64-x86-64-posix wine wine64

echo "== Windows cross build"
"$root/scripts/build-windows.sh"

echo "== release build, with the Windows programs tested under Wine"
"$root/scripts/build.sh" -DCONTROL_SENDER_WINDOWS_BUILD="$root/build/windows"
ctest --test-dir "$root/build/release" -j"$jobs" --output-on-failure

echo "== AddressSanitizer and UndefinedBehaviorSanitizer build"
sanitize="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S "$root" -B "$root/build/sanitize" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCONTROL_SENDER_STATIC=OFF -DCMAKE_CXX_FLAGS="$sanitize" >/dev/null
cmake --build "$root/build/sanitize" -j"$jobs" >/dev/null
ctest --test-dir "$root/build/sanitize" -j"$jobs" --output-on-failure

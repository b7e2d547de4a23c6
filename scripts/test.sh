#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the reader fuzzed for FUZZ_SECONDS
# (default 60), the tests built with AddressSanitizer and UndefinedBehaviorSanitizer, then the
# release build's tests, the Windows programs under Wine among them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
# The package lists are updated at most once in the whole run, the first time anything is missing.
apt_marker_folder=$(mktemp -d)
trap 'rm -rf "$apt_marker_folder"' EXIT
export CONTROL_SENDER_APT_MARKER=$apt_marker_folder/updated
# The fuzzing and Windows build scripts install their own compilers.
"$root/scripts/install-deps.sh" wine wine64 wine32:i386 g++-multilib

echo "== fuzzing the value text reader for ${FUZZ_SECONDS:-60} s"
"$root/scripts/fuzz.sh" "${FUZZ_SECONDS:-60}"

echo "== AddressSanitizer and UndefinedBehaviorSanitizer build"
sanitize="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S "$root" -B "$root/build/sanitize" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCONTROL_SENDER_STATIC=OFF -DCMAKE_CXX_FLAGS="$sanitize" >/dev/null
cmake --build "$root/build/sanitize" -j"$jobs" >/dev/null
ctest --test-dir "$root/build/sanitize" -j"$jobs" --output-on-failure

echo "== Windows cross build"
"$root/scripts/build-windows.sh"

echo "== release build, with the Windows programs tested under Wine"
"$root/scripts/build.sh" -DCONTROL_SENDER_WINDOWS_BUILD="$root/build/windows"
ctest --test-dir "$root/build/release" -j"$jobs" --output-on-failure

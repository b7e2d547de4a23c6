#!/usr/bin/env bash
# Builds control_sender and control_listen with Boost 1.74's headers, as receivers built with that
# version are, for the tests between versions: for 64-bit and 32-bit Linux and for 64-bit and 32-bit
# Windows (with the Windows tests' command line launcher), in build/boost-1.74-linux-x86_64,
# build/boost-1.74-linux-x86, build/boost-1.74-windows-x86_64 and build/boost-1.74-windows-x86.
# The four builds run at the same time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" g++-multilib g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix
headers=$("$root/scripts/fetch-boost-1.74.sh")

# Builds one platform into build/boost-1.74-NAME; the arguments after the name go to cmake.
build() {
  local name=$1
  shift
  local folder=$root/build/boost-1.74-$name targets=(control_sender control_listen)
  case $name in windows-*) targets+=(launch_command_line) ;; esac
  cmake -S "$root" -B "$folder" -DCMAKE_BUILD_TYPE=Release -DCONTROL_SENDER_BOOST_HEADERS="$headers" \
    "$@" >/dev/null
  cmake --build "$folder" -j"$(nproc)" --target "${targets[@]}" >/dev/null
}

build linux-x86_64 -DCONTROL_SENDER_TESTS=OFF &
builds=($!)
build linux-x86 -DCONTROL_SENDER_TESTS=OFF -DCMAKE_CXX_FLAGS=-m32 &
builds+=($!)
build windows-x86_64 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" &
builds+=($!)
build windows-x86 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-i686.cmake" &
builds+=($!)
failed=0
for build in "${builds[@]}"; do
  wait "$build" || failed=1
done
exit $failed

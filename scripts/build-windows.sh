#!/usr/bin/env bash
# Cross-builds control_sender.exe and control_listen.exe for 64-bit and for 32-bit Windows into
# build/windows-x86_64 and build/windows-x86, and packs each word size with the README into its own
# zip, dist/control_sender-VERSION-windows-x86_64.zip and dist/control_sender-VERSION-windows-x86.zip.
# Each zip gets its line in dist/SHA256SUMS. Two runs on one commit give the same bytes, in any
# folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" --build-only g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix python3

# Time stamps from the last commit, and dist/SHA256SUMS.
source "$root/scripts/release-files.sh"

# Builds one word size with its toolchain file and packs its zip into dist/.
build_and_pack() {
  local word_size=$1 toolchain=$2
  local build=$root/build/windows-$word_size
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$toolchain.cmake" >/dev/null
  cmake --build "$build" -j"$(nproc)" >/dev/null
  cmake --build "$build" --target release_zip >/dev/null
  cp "$build"/control_sender-*-windows-"$word_size".zip "$root/dist/"
}

mkdir -p "$root/dist"
build_and_pack x86_64 mingw-w64-x86_64 &
sixty_four_bit=$!
build_and_pack x86 mingw-w64-i686 &
thirty_two_bit=$!
wait "$sixty_four_bit"
wait "$thirty_two_bit"
zips=("$root"/dist/control_sender-*-windows-*.zip)
record_checksums "${zips[@]##*/}"
printf '%s\n' "${zips[@]}"

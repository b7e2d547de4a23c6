#!/usr/bin/env bash
# Fuzzes the value text reader for SECONDS (default 60) against a reference written apart from it;
# further arguments go to libFuzzer. Fails on any finding, which it leaves in build/fuzz/, where its
# logs stay too (last-run.log, and fuzz-N.log with -jobs).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
"$root/scripts/install-deps.sh" --build-only clang libclang-rt-14-dev
CXX=clang++ cmake -S "$root" -B "$root/build/fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCONTROL_SENDER_FUZZ=ON -DCONTROL_SENDER_TESTS=OFF -DCONTROL_SENDER_LINK=dynamic >/dev/null
cmake --build "$root/build/fuzz" --target read_value_text_fuzz -j"$(nproc)" >/dev/null
# The programs themselves with clang too, held to the same warnings as with g++.
cmake --build "$root/build/fuzz" --target control_sender control_listen -j"$(nproc)" >/dev/null
mkdir -p "$root/build/fuzz/corpus"
log=$root/build/fuzz/last-run.log
# libFuzzer writes the logs of -jobs into its working folder, so it runs in build/fuzz.
cd "$root/build/fuzz"
if ! "$root/build/fuzz/read_value_text_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
  -dict="$root/fuzz/value_text.dict" -artifact_prefix="$root/build/fuzz/" "$@" \
  "$root/build/fuzz/corpus" "$root/fuzz/corpus" >"$log" 2>&1; then
  tail -40 "$log"
  echo "the fuzzer found a fault; its input is in build/fuzz/" >&2
  exit 1
fi
grep -E '^(stat::number_of_executed_units|Done)' "$log" || true

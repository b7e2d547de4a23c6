#!/usr/bin/env bash
# Measures the whole-process cost of one send with a receiver draining, against a static no-op
# and other ways of handing 8 bytes to another process, and the reader against its conversion.
# usage: bench/run.sh [ROUNDS]   (default 400)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-400}
"$root/scripts/install-deps.sh" valgrind dbus-daemon dbus-bin libbenchmark-dev

cmake -S "$root" -B "$root/build/bench" -DCMAKE_BUILD_TYPE=Release -DCONTROL_SENDER_BENCH=ON \
  -DCONTROL_SENDER_TESTS=OFF >/dev/null
cmake --build "$root/build/bench" -j"$(nproc)" >/dev/null
for link in system-libc dynamic; do
  cmake -S "$root" -B "$root/build/bench-$link" -DCMAKE_BUILD_TYPE=Release \
    -DCONTROL_SENDER_LINK=$link -DCONTROL_SENDER_TESTS=OFF >/dev/null
  cmake --build "$root/build/bench-$link" --target control_sender -j"$(nproc)" >/dev/null
done
bin=$root/build/bench/bench
static_sender=$root/build/bench/control_sender
system_libc_sender=$root/build/bench-system-libc/control_sender
dynamic_sender=$root/build/bench-dynamic/control_sender

work=$(mktemp -d)
receivers=()
cleanup() {
  for pid in "${receivers[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

wait_for_line() {
  for _ in $(seq 200); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.02
  done
  echo "bench: $1 never said $2" >&2
  return 1
}

"$root/build/bench/control_listen" >"$work/listen.out" &
receivers+=($!)
wait_for_line "$work/listen.out" '^listening'
"$bin/mq_drain" >"$work/mq.out" &
receivers+=($!)
wait_for_line "$work/mq.out" '^ready'
dbus-daemon --session --fork --print-address=3 --print-pid=4 3>"$work/dbus.address" \
  4>"$work/dbus.pid"
receivers+=("$(cat "$work/dbus.pid")")
bus=$(head -1 "$work/dbus.address")

commands=(
  "static no-op=$bin/noop_static"
  "dynamic no-op=$bin/noop_dynamic"
  "control_sender 0.5, static=$static_sender 0.5"
  "control_sender 0.5, system libc=$system_libc_sender 0.5"
  "control_sender 0.5, dynamic=$dynamic_sender 0.5"
  "the same send without the layout check, static=$bin/unchecked_send 0.5"
  "POSIX mq_send, static=$bin/mq_send_once"
  "dbus-send signal=/usr/bin/dbus-send --bus=$bus --type=signal / org.example.Control.Value double:0.5"
  "control_sender x (rejected), static=$static_sender x"
)

echo "Wall time and peak memory: $rounds rounds, each program once per round, with receivers draining."
echo
"$bin/measure_runs" "$rounds" "${commands[@]}"
echo
echo "User-space instructions, counted by valgrind --tool=callgrind."
echo
echo "| program | instructions | instructions / static no-op |"
echo "|---|---|---|"
reference=
for entry in "${commands[@]}"; do
  name=${entry%%=*}
  read -r -a command <<<"${entry#*=}"
  count=$({ valgrind --tool=callgrind --callgrind-out-file=/dev/null "${command[@]}" 2>&1 >/dev/null ||
    true; } | sed -n 's/.*Collected : \([0-9]*\).*/\1/p')
  reference=${reference:-$count}
  printf '| %s | %s | %s |\n' "$name" "$count" \
    "$(awk -v a="$count" -v b="$reference" 'BEGIN { printf "%.2fx", a / b }')"
done
echo
echo "The same send when no receiver waits to be woken: the listener holds its messages."
echo
kill -TERM "${receivers[0]}"
wait "${receivers[0]}" 2>/dev/null || true
sleep 600 | "$root/build/bench/control_listen" --step --capacity $((2 * rounds + 10)) >"$work/hold.out" &
receivers+=($!)
wait_for_line "$work/hold.out" '^listening'
"$bin/measure_runs" "$rounds" "${commands[0]}" "${commands[2]}" "${commands[3]}"
echo
echo "The reader against std::from_chars alone, on the same texts."
echo
"$bin/read_value_text_bench" --benchmark_min_time=0.2 --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true 2>/dev/null | grep -E "^(Benchmark|-|.*_median)"

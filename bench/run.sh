#!/usr/bin/env bash
# Measures the whole-process cost of one send with a receiver draining, against a static no-op
# and other ways of handing 8 bytes to another process, then by the queue's capacity, and the
# reader against its conversion.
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
row_receiver=
cleanup() {
  for pid in "${receivers[@]}" $row_receiver; do kill -TERM "$pid" 2>/dev/null || true; done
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

wait_for_lines() {
  for _ in $(seq 500); do
    (($(grep -c "$2" "$1") >= $3)) && return 0
    sleep 0.02
  done
  if [ "$3" -eq 1 ]; then
    echo "bench: $1 never said $2" >&2
  else
    echo "bench: $1 never said $2 $3 times" >&2
  fi
  return 1
}

# Starts control_listen --step of the capacity $1, printing to $2, with its standard input on a
# pipe that this script holds open in $steps: it takes a message out for each line written there
# and stops when the pipe is closed.
start_holding_listener() {
  rm -f "$work/steps"
  mkfifo "$work/steps"
  "$root/build/bench/control_listen" --step --capacity "$1" <"$work/steps" >"$2" &
  row_receiver=$!
  exec {steps}>"$work/steps"
  wait_for_line "$2" '^listening'
}

stop_holding_listener() {
  exec {steps}>&-
  wait "$row_receiver" 2>/dev/null || true
  row_receiver=
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2fx", a / b }'; }

# The user-space instructions that callgrind counts for a command.
instructions_of() {
  { valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null || true; } |
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}

"$bin/queue_drain" >"$work/listen.out" &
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
noop_instructions=
rejected_instructions=
for entry in "${commands[@]}"; do
  name=${entry%%=*}
  read -r -a command <<<"${entry#*=}"
  count=$(instructions_of "${command[@]}")
  noop_instructions=${noop_instructions:-$count}
  [[ $name == "${commands[-1]%%=*}" ]] && rejected_instructions=$count
  printf '| %s | %s | %s |\n' "$name" "$count" "$(ratio "$count" "$noop_instructions")"
done
kill -TERM "${receivers[0]}"
wait "${receivers[0]}" 2>/dev/null || true

# One row of the capacity table for the queue a receiver holds now: the wall time, page faults
# and peak memory of both senders against the no-op, then their instructions. The command in
# $2 runs between the two counts.
queue_row() {
  local label=$1 between=$2 figures sender_count unchecked_count
  figures=$("$bin/measure_runs" --figures "$rounds" "${commands[0]}" \
    "control_sender=$static_sender 0.5" "unchecked=$bin/unchecked_send 0.5")
  sender_count=$(instructions_of "$static_sender" 0.5)
  $between
  unchecked_count=$(instructions_of "$bin/unchecked_send" 0.5)
  local cells=("$label") name status wall wall_ratio faults peak
  while IFS=$'\t' read -r name status wall wall_ratio faults peak; do
    case $name in
      control_sender) cells+=("$(ratio "$sender_count" "$noop_instructions")") ;;
      unchecked) cells+=("$(ratio "$unchecked_count" "$noop_instructions")") ;;
      *) continue ;;
    esac
    if [[ $status != 0 ]]; then
      echo "bench: $name ended with status $status on the queue of $label" >&2
      return 1
    fi
    cells+=("$wall_ratio" "$faults" "$peak")
  done <<<"$figures"
  local IFS='|'
  echo "|${cells[*]}|" | sed 's/|/ | /g; s/^ //; s/ $//'
}

backlog_capacity=100000
sends_in_rounds=$((2 * (rounds + 2)))  # each sender's first run, its rounds and its memory run
if ((sends_in_rounds > backlog_capacity - 1)); then
  echo "bench: the backlog row takes at most $((backlog_capacity / 2 - 3)) rounds" >&2
  exit 1
fi
echo
echo "By the queue's capacity, with a maximum message size of 8: the static control_sender 0.5 and" \
  "the same send without the layout check, each against the static no-op measured in the same" \
  "run ($noop_instructions instructions; wall time in $rounds rounds, each program once per" \
  "round). Each queue's receiver is bench/queue_drain N, waiting in the library's receive and" \
  "draining; for the backlog control_listen --step holds its messages: the queue of 100,000 holds 99,999 as each instruction count starts, and" \
  "at least $((backlog_capacity - 1 - sends_in_rounds)) through the timed rounds."
echo
echo "| queue | control_sender: instructions / no-op | wall time / no-op | page faults | peak resident memory (KiB) | without the check: instructions / no-op | wall time / no-op | page faults | peak resident memory (KiB) |"
echo "|---|---|---|---|---|---|---|---|---|"
for capacity in 1 16 1,000 100,000 1,000,000; do
  "$bin/queue_drain" "${capacity//,/}" >"$work/row.out" &
  row_receiver=$!
  wait_for_line "$work/row.out" '^listening'
  queue_row "capacity $capacity" :
  kill -TERM "$row_receiver"
  wait "$row_receiver" 2>/dev/null || true
  row_receiver=
done

# The backlog: filled at once with as many messages less than 99,999 as the timed rounds send, so
# that it holds 99,999 when they end; the listener takes one out between the two counts.
start_holding_listener "$backlog_capacity" "$work/backlog.out"
"$bin/fill_queue" $((backlog_capacity - 1 - sends_in_rounds))
take_one() {
  echo >&"$steps"
  wait_for_lines "$work/backlog.out" '^length' 1
}
queue_row "capacity 100,000 holding 99,999" take_one
stop_holding_listener

rejected_figures=$("$bin/measure_runs" --figures "$rounds" "${commands[0]}" "${commands[-1]}")
IFS=$'\t' read -r _ _ wall wall_ratio faults peak <<<"$(tail -1 <<<"$rejected_figures")"
printf '| rejected text (control_sender x), no queue opened | %s | %s | %s | %s | | | | |\n' \
  "$(ratio "$rejected_instructions" "$noop_instructions")" "$wall_ratio" "$faults" "$peak"

echo
echo "The same send when no receiver waits to be woken: the listener holds its messages."
echo
start_holding_listener $((2 * rounds + 10)) "$work/hold.out"
"$bin/measure_runs" "$rounds" "${commands[0]}" "${commands[2]}" "${commands[3]}"
stop_holding_listener
echo
echo "The reader against std::from_chars alone, on the same texts."
echo
"$bin/read_value_text_bench" --benchmark_min_time=0.2 --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true 2>/dev/null | grep -E "^(Benchmark|-|.*_median)"

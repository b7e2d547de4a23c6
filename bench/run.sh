#!/usr/bin/env bash
# Measures what one control_sender process costs on each of its paths (stored, rejected text, no
# queue, a damaged queue) against a no-op, a hand-written floor of the store, the floor with the
# sender's guarantees (the guarded floor) and the kernel's own queue, all linked as the sender is
# by default (the system's glibc shared), with a few rows of the static link beside; then by the
# queue's capacity, with senders started at once, with senders waiting on a full queue, in the
# order of waiting senders, and the reader against its conversion.
# Every program runs in one fixed small environment. It uses the queue name zenq_control, so it
# runs itself in a private /dev/shm (and a private IPC namespace for the kernel's queue).
# usage: bench/run.sh [ROUNDS]   (default 200; as root, for the private namespaces; after the build,
# 200 rounds take about two minutes)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-200}
if [[ ${CONTROL_SENDER_BENCH_PRIVATE:-} != 1 ]]; then
  export CONTROL_SENDER_BENCH_PRIVATE=1
  exec unshare --mount --ipc --propagation private \
    sh -c 'mount -t tmpfs tmpfs /dev/shm && exec "$0" "$@"' "$0" "$@"
fi
"$root/scripts/install-deps.sh" valgrind libbenchmark-dev

# The link is named, so that the figures stay those of the system-libc link whatever the default.
cmake -S "$root" -B "$root/build/bench" -DCMAKE_BUILD_TYPE=Release -DCONTROL_SENDER_BENCH=ON \
  -DCONTROL_SENDER_LINK=system-libc -DCONTROL_SENDER_TESTS=OFF >/dev/null
cmake --build "$root/build/bench" -j"$(nproc)" >/dev/null
cmake -S "$root" -B "$root/build/bench-static" -DCMAKE_BUILD_TYPE=Release \
  -DCONTROL_SENDER_LINK=static -DCONTROL_SENDER_TESTS=OFF >/dev/null
cmake --build "$root/build/bench-static" --target control_sender -j"$(nproc)" >/dev/null
bin=$root/build/bench/bench
listen=$root/build/bench/control_listen
sender=$root/build/bench/control_sender
static_sender=$root/build/bench-static/control_sender

# The one environment of every measured program: a no-op's start-up (glibc's tunables) grows with
# the environment, so its figures compare only within one environment.
fixed_environment=(env -i PATH=/usr/bin:/bin LANG=C)

work=$(mktemp -d)
receivers=()
cleanup() {
  for pid in "${receivers[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

wait_for_lines() {
  for _ in $(seq 1000); do
    (($(grep -c "$2" "$1" 2>/dev/null) >= $3)) && return 0
    sleep 0.01
  done
  if [ "$3" -eq 1 ]; then
    echo "bench: $1 never said $2" >&2
  else
    echo "bench: $1 never said $2 $3 times" >&2
  fi
  return 1
}

# Starts a receiver that drains: bench/queue_drain CAPACITY [NAME], waiting in the library's
# receive, or with mq the kernel's queue /zenq_bench of CAPACITY.
start_drain() {
  local out=$work/drain.$RANDOM
  if [[ $1 == mq ]]; then
    # The IPC namespace is this run's own, so its limit may be raised.
    local limit=/proc/sys/fs/mqueue/msg_max
    (($2 <= $(cat $limit))) || echo "$2" >$limit
    "$bin/mq_drain" "$2" >"$out" &
    receivers+=($!)
    wait_for_lines "$out" '^ready' 1
  else
    "$bin/queue_drain" "$@" >"$out" &
    receivers+=($!)
    wait_for_lines "$out" '^listening' 1
  fi
}

stop_receivers() {
  for pid in "${receivers[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${receivers[@]}"; do wait "$pid" 2>/dev/null || true; done
  receivers=()
}

# Starts control_listen --step of the capacity $1, printing to $2, with its standard input on the
# pipe $work/steps, which this script holds open in $steps: it takes a message out for each line
# written there, and stops when the pipe is closed. $3 messages are stored in it at once. With
# drain as $4, bench/queue_drain is started instead: the first line lets it drain.
start_holding_listener() {
  rm -f "$work/steps"
  mkfifo "$work/steps"
  if [[ ${4:-} == drain ]]; then
    "$bin/queue_drain" "$1" zenq_control --after-line <"$work/steps" >"$2" &
  else
    "$listen" --step --capacity "$1" <"$work/steps" >"$2" &
  fi
  receivers+=($!)
  exec {steps}>"$work/steps"
  wait_for_lines "$2" '^listening' 1
  if (($3 > 0)); then "$bin/fill_queue" "$3"; fi
}

stop_holding_listener() {
  exec {steps}>&-
  stop_receivers
}

# The user-space instructions that callgrind counts for a command.
instructions_of() {
  { timeout 120 "${fixed_environment[@]}" valgrind --tool=callgrind \
    --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null || true; } |
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}

# The floors must really store: the project's listener takes their messages.
"$listen" --count 2 >"$work/floor.out" &
receivers+=($!)
wait_for_lines "$work/floor.out" '^listening' 1
"$bin/queue_floor"
"$bin/guarded_floor" 0.5
wait_for_lines "$work/floor.out" '^length 8 priority 0 code 0 value 0.5 ' 2
stop_receivers

noop_instructions=$(instructions_of "$bin/noop")
static_noop_instructions=$(instructions_of "$bin/noop_static")
# The instructions of a command above the no-op of its link: the static no-op's with static first.
above_noop() {
  local count reference=$noop_instructions
  if [[ $1 == static ]]; then
    reference=$static_noop_instructions
    shift
  fi
  count=$(instructions_of "$@")
  if [[ -n $count ]]; then printf '%+d' $((count - reference)); else printf 'none counted'; fi
}

# Wall time, page faults and peak memory in paired rounds: the no-op, the floor and the guarded
# floor (the static ones with static first), then the named commands, each once per round.
# Prints measure_runs' tab-separated lines.
measure() {
  local suffix=
  if [[ $1 == static ]]; then
    suffix=_static
    shift
  fi
  local floor_storage=$1
  shift
  "${fixed_environment[@]}" "$bin/measure_runs" "$rounds" "no-op=$bin/noop$suffix" \
    "floor=$bin/queue_floor$suffix $floor_storage" \
    "guarded floor=$bin/guarded_floor$suffix 0.5 $floor_storage" "$@"
}

# Prints the rows of measure's lines $1, with the instructions above the no-op given as NAME=COUNT
# in the further arguments, and the path in each row's name (PATH: PROGRAM). The references' rows
# are named for the link given as $2 (dynamic or static).
print_path_rows() {
  local figures=$1 link=$2 name status wall to_noop to_floor to_guarded faults peak instructions
  local path program itself=$noop_instructions
  shift 2
  [[ $link == static ]] && itself=$static_noop_instructions
  while IFS=$'\t' read -r name status wall to_noop to_floor to_guarded faults peak; do
    instructions=
    for count in "$@"; do [[ ${count%%=*} == "$name" ]] && instructions=${count#*=}; done
    path=${name%%: *}
    program=${name#*: }
    case $name in
      no-op)
        path="reference"
        program="no-op: bench/noop, C"
        instructions="0 (itself $itself)" ;;
      floor)
        path="stored, receiver waiting"
        program="floor: bench/queue_floor, C" ;;
      "guarded floor")
        path="stored, receiver waiting"
        program="guarded floor: bench/guarded_floor 0.5, C" ;;
    esac
    [[ $link == static ]] && path="static link: $path"
    printf '| %s | %s | %s | %s | %.2fx | %.2fx | %.2fx | %s | %s | %s |\n' "$path" "$program" \
      "$status" "$instructions" "$to_noop" "$to_floor" "$to_guarded" "$wall" "$faults" "$peak"
  done <<<"$figures"
}

echo "Every program runs in the environment PATH=/usr/bin:/bin LANG=C alone, and links the system's"
echo "glibc shared, as the sender's system-libc link does (libstdc++ and libgcc static), but in the"
echo "rows marked static link. Instructions are user-space instructions counted by valgrind"
echo "--tool=callgrind, above the no-op of the same link (itself $noop_instructions, the static one"
echo "$static_noop_instructions). Wall times: $rounds paired rounds, each program once per round beside"
echo "the no-op, the floor and the guarded floor of its link; a ratio is the median of the per-round"
echo "ratios."
echo
echo "## Each path of one send"
echo
echo "The stored rows drain with bench/queue_drain (capacity 16), which waits in the library's"
echo "receive, so the wake-up is measured; the kernel's queue is drained by bench/mq_drain. The rows"
echo "for no queue and a damaged queue (its header's capacity changed) pair the same no-op and"
echo "floors that store into a queue of another name."
echo
echo "| path | program | status | instructions above the no-op | wall / no-op | wall / floor | wall / guarded floor | median wall (us) | page faults | peak resident memory (KiB) |"
echo "|---|---|---|---|---|---|---|---|---|---|"
start_drain 16
start_drain mq 10
counts=(
  "floor=$(above_noop "$bin/queue_floor")"
  "guarded floor=$(above_noop "$bin/guarded_floor" 0.5)"
  "stored, receiver waiting: the kernel's queue, one mq_send, C=$(above_noop "$bin/mq_send_once")"
  "stored, receiver waiting: control_sender 0.5=$(above_noop "$sender" 0.5)"
  "rejected text: guarded floor x=$(above_noop "$bin/guarded_floor" x)"
  "rejected text: control_sender x=$(above_noop "$sender" x)"
)
figures=$(measure /dev/shm/zenq_control \
  "stored, receiver waiting: the kernel's queue, one mq_send, C=$bin/mq_send_once" \
  "stored, receiver waiting: control_sender 0.5=$sender 0.5" \
  "rejected text: guarded floor x=$bin/guarded_floor x" \
  "rejected text: control_sender x=$sender x")
print_path_rows "$figures" dynamic "${counts[@]}"
counts=(
  "floor=$(above_noop static "$bin/queue_floor_static")"
  "guarded floor=$(above_noop static "$bin/guarded_floor_static" 0.5)"
  "stored, receiver waiting: control_sender 0.5=$(above_noop static "$static_sender" 0.5)"
)
figures=$(measure static /dev/shm/zenq_control \
  "stored, receiver waiting: control_sender 0.5=$static_sender 0.5")
stop_receivers
print_path_rows "$figures" static "${counts[@]}"

start_holding_listener $((4 * rounds + 40)) "$work/hold.out" 0
counts=(
  "stored, no receiver waiting: floor=$(above_noop "$bin/queue_floor")"
  "stored, no receiver waiting: guarded floor=$(above_noop "$bin/guarded_floor" 0.5)"
  "stored, no receiver waiting: control_sender 0.5=$(above_noop "$sender" 0.5)"
)
figures=$(measure /dev/shm/zenq_control \
  "stored, no receiver waiting: control_sender 0.5=$sender 0.5")
stop_holding_listener
print_path_rows "$(sed '1d; s/^floor\t/stored, no receiver waiting: floor\t/;
  s/^guarded floor\t/stored, no receiver waiting: guarded floor\t/' <<<"$figures")" dynamic \
  "${counts[@]}"

# The rows of a failing path ($1): the guarded floor and the sender fail alike, paired with the
# no-op and floors that store into the queue zenq_floor.
failing_path_rows() {
  local path=$1
  local counts=(
    "$path: guarded floor=$(above_noop "$bin/guarded_floor" 0.5)"
    "$path: control_sender 0.5=$(above_noop "$sender" 0.5)"
  )
  local figures
  figures=$(measure /dev/shm/zenq_floor "$path: guarded floor=$bin/guarded_floor 0.5" \
    "$path: control_sender 0.5=$sender 0.5")
  print_path_rows "$(sed 1,3d <<<"$figures")" dynamic "${counts[@]}"
}

start_drain 16 zenq_floor
failing_path_rows "no queue"
"$bin/damaged_queue"
failing_path_rows "damaged queue"
rm -f /dev/shm/zenq_control
stop_receivers

echo
echo "## By the queue's capacity"
echo
backlog_capacity=100000
sends_in_rounds=$((3 * (rounds + 2)))  # each storing program's first run, its rounds, its memory run
backlog=$((backlog_capacity - 2 - sends_in_rounds))
if ((backlog < 0)); then
  echo "bench: the backlog row takes at most $((backlog_capacity / 2 - 4)) rounds" >&2
  exit 1
fi
echo "Queues of messages of 8 bytes, each drained by bench/queue_drain CAPACITY; the backlog is held"
echo "by control_listen --step: it holds 99,998 messages as each instruction count starts, and at"
echo "least $backlog through the timed rounds."
echo
echo "| queue | control_sender: instructions above the no-op | wall / no-op | wall / floor | wall / guarded floor | page faults | peak resident memory (KiB) | floor: instructions above the no-op | wall / no-op | page faults |"
echo "|---|---|---|---|---|---|---|---|---|---|"
# One row for the queue a receiver holds now; the command $2 runs between the two counts.
capacity_row() {
  local label=$1 between=$2 figures sender_count floor_count name status wall to_noop to_floor
  local to_guarded faults peak floor_cells=()
  figures=$(measure /dev/shm/zenq_control "control_sender=$sender 0.5")
  sender_count=$(above_noop "$sender" 0.5)
  $between
  floor_count=$(above_noop "$bin/queue_floor")
  while IFS=$'\t' read -r name status wall to_noop to_floor to_guarded faults peak; do
    [[ $name == no-op || $name == "guarded floor" ]] && continue
    if [[ $status != 0 ]]; then
      echo "bench: $name ended with status $status on the queue of $label" >&2
    fi
    if [[ $name == floor ]]; then
      floor_cells=("$floor_count" "$to_noop" "$faults")
    else
      printf '| %s | %s | %.2fx | %.2fx | %.2fx | %s | %s | %s | %.2fx | %s |\n' "$label" \
        "$sender_count" "$to_noop" "$to_floor" "$to_guarded" "$faults" "$peak" "${floor_cells[@]}"
    fi
  done <<<"$figures"
}
for capacity in 1 16 1,000 100,000 1,000,000; do
  start_drain "${capacity//,/}"
  capacity_row "capacity $capacity" :
  stop_receivers
done
start_holding_listener "$backlog_capacity" "$work/backlog.out" "$backlog"
take_one() {
  echo >&"$steps"
  wait_for_lines "$work/backlog.out" '^length' 1
}
capacity_row "capacity 100,000 holding 99,998" take_one
stop_holding_listener

echo
echo "## Senders started at once"
echo
batches=$((rounds / 5 > 5 ? rounds / 5 : 5))
echo "Each batch starts all its senders at once on a drained queue (bench/queue_drain and"
echo "bench/mq_drain, capacity 128, so no batch fills it); the programs take turns batch by batch,"
echo "$batches batches each, beside no-ops started the same way. A send's latency is its"
echo "process's start to its exit; starting a process alone takes most of a millisecond, so one"
echo "column counts the sends that took 1 ms more than the no-op's median latency."
echo
echo "| senders at once | program | sends per second | p50 latency (us) | p99 latency (us) | sends of 1 ms or more | sends of 1 ms more than the no-op's median | failed sends |"
echo "|---|---|---|---|---|---|---|---|"
start_drain 128
start_drain mq 128
for senders in 10 100; do
  "${fixed_environment[@]}" "$bin/start_together" "$batches" "$senders" 50 \
    "no-op=$bin/noop" "control_sender 0.5=$sender 0.5" "floor=$bin/queue_floor" \
    "guarded floor=$bin/guarded_floor 0.5" "the kernel's queue, mq_send=$bin/mq_send_once" |
    while IFS=$'\t' read -r name count rate p50 p99 slow slower failed; do
      printf '| %s | %s | %s | %s | %s | %s%% | %s%% | %s |\n' "$count" "$name" "$rate" "$p50" \
        "$p99" "$slow" "$slower" "$failed"
    done
done
stop_receivers

echo
echo "## Senders waiting on a full queue"
echo
waiters=300
waiting_seconds=3
echo "$waiters senders started on a full queue of capacity 1 (control_listen --step holding it),"
echo "given 1 s to settle, then their CPU time (user and system, /proc/PID/schedstat) over"
echo "$waiting_seconds s of waiting; a fresh queue for each program."
echo
echo "| waiting senders | program | still waiting at the end | CPU per waiter-second (us) | all waiters' CPU (% of one core) |"
echo "|---|---|---|---|---|"
for entry in "control_sender 0.5=$sender 0.5" \
  "the library's blocking send (bench/blocking_send 0.5)=$bin/blocking_send 0.5"; do
  start_holding_listener 1 "$work/idle.out" 1
  read -r -a command <<<"${entry#*=}"
  IFS=$'\t' read -r count waiting per_second share < <("${fixed_environment[@]}" \
    "$bin/idle_waiters" "$waiters" 1000 "$waiting_seconds" "${command[@]}")
  printf '| %s | %s | %s | %s | %s%% |\n' "$count" "${entry%%=*}" "$waiting" "$per_second" "$share"
  stop_holding_listener
done

echo
echo "## The order of waiting senders"
echo
trials=3
echo "A queue of capacity 1 held full; senders started some milliseconds apart, each sending its"
echo "start number; 200 ms and a random part of 50 ms after the last start the receiver is let"
echo "drain: control_listen --step, which polls (after an empty look it pauses 1 ms, doubling to"
echo "10 ms), or bench/queue_drain, which waits in the library's receive as most receivers do."
echo "Rank correlation (Spearman) of the stored order with the start order; the time from the room"
echo "to the last sender's exit. $trials trials each: the median, and where the last started was"
echo "stored in each."
echo
echo "| senders | started apart (ms) | receiver | program | rank correlation | the last started was stored as | room to last exit (ms) | failed sends |"
echo "|---|---|---|---|---|---|---|---|"
median_of() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
for row in 10:20 50:20 200:5; do
  senders=${row%%:*} gap=${row#*:}
  for receiver in "listen=control_listen --step" "drain=bench/queue_drain"; do
    for entry in "control_sender=$sender" "the library's blocking send=$bin/blocking_send"; do
      correlations=() positions=() to_last_exits=() failures=0
      for _ in $(seq "$trials"); do
        start_holding_listener 1 "$work/order.out" 1 "${receiver%%=*}"
        IFS=$'\t' read -r to_last_exit failed < <("${fixed_environment[@]}" \
          "$bin/staggered_senders" "$senders" "$gap" 200 "$work/steps" $((senders + 1)) \
          "${entry#*=}")
        wait_for_lines "$work/order.out" '^length' $((senders + 1)) || true
        stop_holding_listener
        order=$(sed -n 's/^length .* value \([0-9.e+-]*\).*/\1/p' "$work/order.out" | sed 1d)
        read -r correlation position < <(awk -v n="$senders" '
          { d = NR - $1; sum += d * d; if ($1 == n) position = NR }
          END { printf "%.2f %s\n", 1 - 6 * sum / (n * (n * n - 1)), position ? position : "none" }' \
          <<<"$order")
        correlations+=("$correlation")
        positions+=("$position")
        to_last_exits+=("$to_last_exit")
        failures=$((failures + failed))
      done
      printf '| %s | %s | %s | %s | %s | %s of %s | %s | %s |\n' "$senders" "$gap" \
        "${receiver#*=}" "${entry%%=*}" "$(printf '%s\n' "${correlations[@]}" | median_of)" \
        "$(IFS=,; echo "${positions[*]}" | sed 's/,/, /g')" "$senders" \
        "$(printf '%s\n' "${to_last_exits[@]}" | median_of)" "$failures"
    done
  done
done

echo
echo "## The reader against std::from_chars alone, on the same texts"
echo
echo '```'
"${fixed_environment[@]}" "$bin/read_value_text_bench" --benchmark_min_time=0.2 \
  --benchmark_repetitions=5 --benchmark_report_aggregates_only=true 2>/dev/null |
  grep -E "^(Benchmark|-|.*_median)"
echo '```'

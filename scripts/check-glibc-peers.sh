#!/usr/bin/env bash
# Whether a receiver blocked in the library's receive is woken by senders that run another glibc
# build than its own. The sender wakes the receiver with the C library's pthread_cond_signal on
# the queue's process-shared receive condition, and both sides run their own copy of glibc's
# condition code on the same words: this measures which pairs of glibc builds agree.
#
# One side is this machine's glibc, the other a Debian root made with debootstrap from
# bookworm's main suite alone (OLD_GLIBC_ROOT, default /work/old-glibc-root; made when missing),
# whose glibc is the one before bookworm-security's update of the condition's layout. In a mount
# namespace of its own the script shares one private /dev/shm between the machine and the root,
# starts 1 or 4 receivers (bench/glibc_peers/peer_receiver, built on each side, capacity 1 or 16),
# waits until they sleep in receive, then runs VALUES senders (default 3000), each a new process,
# one after another or 10 at once. The senders: control_sender linked to the shared glibc
# (CONTROL_SENDER_LINK=system-libc) run on the machine and, copied into the root, on the root's
# glibc; control_sender linked statically; the library's own send (bench/blocking_send.cc) built
# on each side. REFERENCE_COMMIT (e.g. main) adds the static sender of that commit.
#
# One line per case: values stored (sender status 0), failed, killed after 3 s, not started
# (after three groups in a row with one killed, or past 30 s), received, lost (stored but never
# received), the messages left in the queue and how many receivers sleep in futex beside them
# (a lost wake-up), and the time per value with its ratio to the first case of the same shape
# (this machine's receiver and system-libc sender).
#
# usage (as root; not part of the tests): scripts/check-glibc-peers.sh [> results.txt]
set -euo pipefail
source_root=$(cd "$(dirname "$0")/.." && pwd)
old_root=${OLD_GLIBC_ROOT:-/work/old-glibc-root}
values=${VALUES:-3000}
work=$source_root/build/glibc-peers
in_root=/glibc-peers

if [[ ${1:-} != --measure ]]; then
  [[ $(id -u) == 0 ]] || { echo "check-glibc-peers: run as root (chroot, mounts)" >&2; exit 64; }
  if [[ ! -x $old_root/usr/bin/g++ ]]; then
    command -v debootstrap >/dev/null || apt-get install -y debootstrap >&2
    debootstrap --variant=minbase --include=g++,libboost1.81-dev bookworm "$old_root" \
      http://deb.debian.org/debian >&2
  fi
  mkdir -p "$work"
  for link in system-libc static; do
    cmake -S "$source_root" -B "$work/$link" -DCMAKE_BUILD_TYPE=Release \
      -DCONTROL_SENDER_LINK=$link -DCONTROL_SENDER_TESTS=OFF >/dev/null
    cmake --build "$work/$link" -j"$(nproc)" >/dev/null
  done
  if [[ -n ${REFERENCE_COMMIT:-} ]]; then
    rm -rf "$work/reference-source" && mkdir -p "$work/reference-source"
    git -C "$source_root" archive "$REFERENCE_COMMIT" | tar -x -C "$work/reference-source"
    cmake -S "$work/reference-source" -B "$work/reference-static" -DCMAKE_BUILD_TYPE=Release \
      -DCONTROL_SENDER_TESTS=OFF >/dev/null
    cmake --build "$work/reference-static" -j"$(nproc)" --target control_sender >/dev/null
  fi
  mkdir -p "$work/host"
  g++ -std=c++17 -O2 -o "$work/host/peer_receiver" \
    "$source_root/bench/glibc_peers/peer_receiver.cc" -pthread
  g++ -std=c++17 -O2 -o "$work/host/blocking_send" "$source_root/bench/blocking_send.cc" -pthread
  g++ -std=c++17 -O2 -static -o "$work/host/run_senders" \
    "$source_root/bench/glibc_peers/run_senders.cc"
  # Built inside the root by its own g++, against its own glibc.
  rm -rf "${old_root:?}$in_root" && mkdir -p "$old_root$in_root/old" "$old_root$in_root/host"
  cp "$source_root/bench/glibc_peers/peer_receiver.cc" "$source_root/bench/blocking_send.cc" \
    "$old_root$in_root/old/"
  chroot "$old_root" sh -c "cd $in_root/old && \
    g++ -std=c++17 -O2 -o peer_receiver peer_receiver.cc -pthread && \
    g++ -std=c++17 -O2 -o blocking_send blocking_send.cc -pthread"
  # Its glibc is shared, so in the root the machine's system-libc sender runs the root's glibc.
  cp "$work/system-libc/control_sender" "$work/host/run_senders" "$old_root$in_root/host/"
  echo "machine's glibc: $(dpkg-query -W -f '${Version}' libc6:amd64)"
  echo "root's glibc:    $(chroot "$old_root" dpkg-query -W -f '${Version}' libc6:amd64)"
  exec unshare --mount --propagation private "$0" --measure
fi

mount -t tmpfs tmpfs /dev/shm
mount --bind /dev/shm "$old_root/dev/shm"
mount -t proc proc "$old_root/proc"
results=$(mktemp -d /tmp/glibc-peers-XXXXXX)
inspect=$work/static/control_listen

# Command prefixes that run a program on either glibc; chroot execs the program, so a receiver
# started in the background keeps the process id it is watched by.
on_machine=()
in_old_root=(chroot "$old_root")

receivers=()
stop_receivers() {
  local pid
  for pid in "${receivers[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${receivers[@]}"; do wait "$pid" 2>/dev/null || true; done
  receivers=()
  rm -rf /dev/shm/zenq_control /dev/shm/zenq_control.waiting_line
}
trap stop_receivers EXIT

sleeps_in_futex() { [[ $(cut -d' ' -f1 "/proc/$1/syscall" 2>/dev/null) == 202 ]]; }

# wait_until SECONDS COMMAND...: polls COMMAND every 10 ms.
wait_until() {
  local tries=$(($1 * 100))
  shift
  while ! "$@"; do
    tries=$((tries - 1))
    ((tries > 0)) || return 1
    sleep 0.01
  done
}

all_asleep() {
  local pid
  for pid in "${receivers[@]}"; do sleeps_in_futex "$pid" || return 1; done
}
received_lines() { grep -cv '^ready$' "$results/values" || true; }

declare -A reference_time
printf '%-44s %5s %4s %7s %6s %6s %6s %9s %8s %5s %5s %6s %8s %6s\n' \
  case recvs cap at_once stored failed killed unstarted received lost left asleep \
  us/value ratio

# run_case NAME SHAPE RECEIVER_SIDE RECEIVER_COUNT CAPACITY AT_ONCE SENDER_SIDE SENDER...
run_case() {
  local name=$1 shape=$2 receiver_side=$3 receiver_count=$4 capacity=$5 at_once=$6
  local sender_side=$7
  shift 7
  local receiver_dir=$work/host runner=$work/host/run_senders
  local -n receiver_prefix=$receiver_side sender_prefix=$sender_side
  if [[ $receiver_side == in_old_root ]]; then receiver_dir=$in_root/old; fi
  if [[ $sender_side == in_old_root ]]; then runner=$in_root/host/run_senders; fi
  stop_receivers
  : >"$results/values"
  "${receiver_prefix[@]}" "$receiver_dir/peer_receiver" create "$capacity" >>"$results/values" &
  receivers+=($!)
  wait_until 5 grep -q '^ready$' "$results/values" || echo "$name: no receiver ready" >&2
  local i
  for ((i = 1; i < receiver_count; i++)); do
    "${receiver_prefix[@]}" "$receiver_dir/peer_receiver" open >>"$results/values" &
    receivers+=($!)
  done
  wait_until 5 all_asleep || echo "$name: the receivers do not all sleep in receive" >&2
  local sent
  sent=$("${sender_prefix[@]}" "$runner" "$values" "$at_once" 3000 "$@" 2>"$results/errors")
  local stored failed killed unstarted us
  read -r _ stored _ failed _ killed _ unstarted _ us <<<"$sent"
  # A receiver that is woken takes its message within microseconds; give the last ones 2 s.
  wait_until 2 test "$(received_lines)" -ge "$stored" || true
  local received left asleep=0 pid
  received=$({ grep -v '^ready$' "$results/values" || true; } | sort -u | wc -l)
  left=$("$inspect" --inspect 2>/dev/null | sed -n 's/^messages stored: \([0-9]*\).*/\1/p' || true)
  # Sleeping is what a receiver of an empty queue does; beside a stored message it is a lost
  # wake-up.
  if ((${left:-0} > 0)); then
    for pid in "${receivers[@]}"; do
      if sleeps_in_futex "$pid"; then asleep=$((asleep + 1)); fi
    done
  fi
  local ratio
  if [[ -z ${reference_time[$shape]:-} ]]; then reference_time[$shape]=$us; fi
  ratio=$(awk -v us="$us" -v ref="${reference_time[$shape]}" 'BEGIN { printf "%.2f", us / ref }')
  printf '%-44s %5s %4s %7s %6s %6s %6s %9s %8s %5s %5s %6s %8s %6s\n' \
    "$name" "$receiver_count" "$capacity" \
    "$at_once" "$stored" "$failed" "$killed" "$unstarted" "$received" \
    "$((stored - received))" "${left:-?}" "$asleep" "$us" "$ratio"
  if [[ -s $results/errors ]]; then
    echo "    senders said ($(wc -l <"$results/errors") lines): $(sort -u "$results/errors" | head -n 1)"
  fi
}

# The senders, each as the side that runs it sees its path.
machine_system_libc=$work/system-libc/control_sender
machine_static=$work/static/control_sender
machine_library_send=$work/host/blocking_send
root_system_libc=$in_root/host/control_sender
root_library_send=$in_root/old/blocking_send
reference_static=$work/reference-static/control_sender

shapes=("1 1 1" "1 16 1" "4 1 10" "4 16 10")
for shape in "${shapes[@]}"; do
  read -r count capacity at_once <<<"$shape"
  run_case "new receiver, system-libc sender on new glibc" "$shape" on_machine $count $capacity $at_once \
    on_machine "$machine_system_libc"
  run_case "new receiver, new library send" "$shape" on_machine $count $capacity $at_once \
    on_machine "$machine_library_send"
  run_case "old receiver, system-libc sender on old glibc" "$shape" in_old_root $count $capacity \
    $at_once in_old_root "$root_system_libc"
  run_case "old receiver, old library send" "$shape" in_old_root $count $capacity $at_once \
    in_old_root "$root_library_send"
  run_case "old receiver, system-libc sender on new glibc" "$shape" in_old_root $count $capacity \
    $at_once on_machine "$machine_system_libc"
  run_case "old receiver, new library send" "$shape" in_old_root $count $capacity $at_once \
    on_machine "$machine_library_send"
  run_case "old receiver, static sender (new glibc)" "$shape" in_old_root $count $capacity $at_once \
    on_machine "$machine_static"
  if [[ -x $reference_static ]]; then
    run_case "old receiver, static sender of ${REFERENCE_COMMIT}" "$shape" in_old_root $count \
      $capacity $at_once on_machine "$reference_static"
  fi
  run_case "new receiver, system-libc sender on old glibc" "$shape" on_machine $count $capacity \
    $at_once in_old_root "$root_system_libc"
  run_case "new receiver, old library send" "$shape" on_machine $count $capacity $at_once \
    in_old_root "$root_library_send"
done
rm -rf "$results"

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
# on each side; and both system-libc senders at once, each sending VALUES values of its own, as
# when a receiver is reached from a container of another glibc too. REFERENCE_COMMIT (e.g. main)
# adds the static sender of that commit.
#
# One line per case: values stored (sender status 0), failed, killed after 3 s, not started
# (after three groups in a row with one killed, or past 30 s), received, lost (stored but never
# received), the messages left in the queue and how many receivers sleep in futex beside them
# (a lost wake-up), and the time per value (the senders' wall time over the senders started)
# with its ratio to the first case of the same shape (this machine's receiver and system-libc
# sender). Then the receive condition's words, dumped around one receiver of this machine's
# glibc woken in turn by senders of both glibcs, with the time each sender of the root's glibc
# takes.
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
printf '%-50s %5s %4s %7s %6s %6s %6s %9s %8s %5s %5s %6s %8s %6s\n' \
  case recvs cap at_once stored failed killed unstarted received lost left asleep \
  us/value ratio

# run_case NAME SHAPE RECEIVER_SIDE RECEIVER_COUNT CAPACITY AT_ONCE SENDER_SIDE:SENDER...
# With more than one sender, their runs go on beside each other, the k-th sending the values
# from k * 1000000 + 1 on.
run_case() {
  local name=$1 shape=$2 receiver_side=$3 receiver_count=$4 capacity=$5 at_once=$6
  shift 6
  local receiver_dir=$work/host
  local -n receiver_prefix=$receiver_side
  if [[ $receiver_side == in_old_root ]]; then receiver_dir=$in_root/old; fi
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
  local runs=() sender k=0 begin end
  : >"$results/errors"
  begin=$(date +%s%N)
  for sender in "$@"; do
    local sender_side=${sender%%:*} runner=$work/host/run_senders
    local -n sender_prefix=$sender_side
    if [[ $sender_side == in_old_root ]]; then runner=$in_root/host/run_senders; fi
    "${sender_prefix[@]}" "$runner" --from $((k * 1000000 + 1)) "$values" "$at_once" 3000 \
      "${sender#*:}" >"$results/run$k" 2>>"$results/errors" &
    runs+=($!)
    k=$((k + 1))
  done
  wait "${runs[@]}"
  end=$(date +%s%N)
  local stored=0 failed=0 killed=0 unstarted=0 us s f t u
  for ((i = 0; i < k; i++)); do
    read -r _ s _ f _ t _ u _ <"$results/run$i"
    stored=$((stored + s)) failed=$((failed + f)) killed=$((killed + t)) unstarted=$((unstarted + u))
  done
  us=$(((end - begin) / 1000 / (k * values - unstarted)))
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
  printf '%-50s %5s %4s %7s %6s %6s %6s %9s %8s %5s %5s %6s %8s %6s\n' \
    "$name" "$receiver_count" "$capacity" \
    "$at_once" "$stored" "$failed" "$killed" "$unstarted" "$received" \
    "$((stored - received))" "${left:-?}" "$asleep" "$us" "$ratio"
  if ((k > 1)); then
    for ((i = 0; i < k; i++)); do echo "    senders $((i + 1)): $(cat "$results/run$i")"; done
  fi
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

# One case a line: the receivers' side, the case's name, the senders (side:program).
cases="\
on_machine|new receiver, system-libc sender on new glibc|on_machine:$machine_system_libc
on_machine|new receiver, new library send|on_machine:$machine_library_send
in_old_root|old receiver, system-libc sender on old glibc|in_old_root:$root_system_libc
in_old_root|old receiver, old library send|in_old_root:$root_library_send
in_old_root|old receiver, system-libc sender on new glibc|on_machine:$machine_system_libc
in_old_root|old receiver, new library send|on_machine:$machine_library_send
in_old_root|old receiver, static sender (new glibc)|on_machine:$machine_static
on_machine|new receiver, system-libc sender on old glibc|in_old_root:$root_system_libc
on_machine|new receiver, old library send|in_old_root:$root_library_send
in_old_root|old receiver, system-libc senders on both glibcs|on_machine:$machine_system_libc \
in_old_root:$root_system_libc
on_machine|new receiver, system-libc senders on both glibcs|on_machine:$machine_system_libc \
in_old_root:$root_system_libc"
if [[ -x $reference_static ]]; then
  cases+="
in_old_root|old receiver, static sender of $REFERENCE_COMMIT|on_machine:$reference_static"
fi

shapes=("1 1 1" "1 16 1" "4 1 10" "4 16 10")
for shape in "${shapes[@]}"; do
  read -r count capacity at_once <<<"$shape"
  while IFS='|' read -r receiver_side name senders; do
    # shellcheck disable=SC2086 # the senders are split at blanks
    run_case "$name" "$shape" "$receiver_side" "$count" "$capacity" "$at_once" $senders
  done <<<"$cases"
done

# The receive condition's words (12 four-byte words, bytes 88 to 135 of the storage), around one
# receiver of this machine's glibc that the senders of both glibcs wake in turn: what a signal of
# the other glibc reads and writes, and how long it takes.
condition_words() {
  echo "  $1: $(od -A n -t x4 -v -j 88 -N 48 /dev/shm/zenq_control | tr -s ' \n' ' ')"
}
timed_send() {
  local begin status
  begin=$(date +%s%N)
  status=0
  "$@" || status=$?
  echo "$(((($(date +%s%N) - begin)) / 1000000)) ms, status $status"
}
echo
echo "The receive condition around a receiver of this machine's glibc (words 0..11):"
stop_receivers
: >"$results/values"
"$work/host/peer_receiver" create 16 >>"$results/values" &
receivers+=($!)
wait_until 5 all_asleep
condition_words "asleep, nothing sent"
echo "  value 1 by a sender on the root's glibc: $(timed_send "${in_old_root[@]}" "$root_system_libc" 1)"
sleep 0.2
condition_words "after it, $(received_lines) received"
for value in $(seq 2 21); do "$machine_system_libc" "$value"; done
sleep 0.2
condition_words "after values 2 to 21 by senders on this machine's glibc, $(received_lines) received"
echo "  value 22 by a sender on the root's glibc: $(timed_send "${in_old_root[@]}" "$root_system_libc" 22)"
sleep 0.2
condition_words "after it, $(received_lines) received"
"$machine_system_libc" 23
sleep 0.2
condition_words "after value 23 by a sender on this machine's glibc, $(received_lines) received"
stop_receivers
rm -rf "$results"

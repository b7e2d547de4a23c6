#!/usr/bin/env bash
# Sends VALUE for real: starts the listener on "zenq_control", runs the sender once, prints what
# the listener received, then stops the listener, which removes its queue.
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: scripts/run.sh VALUE" >&2
  exit 64
fi
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
bin=$root/build/release

received=$(mktemp)
trap 'rm -f "$received"' EXIT
"$bin/control_listen" --count 1 >"$received" &
listener=$!
for _ in $(seq 100); do
  grep -q '^listening' "$received" && break
  kill -0 "$listener" 2>/dev/null || { wait "$listener" || exit $?; }
  sleep 0.05
done

status=0
"$bin/control_sender" "$1" || status=$?
for _ in $(seq 20); do kill -0 "$listener" 2>/dev/null || break; sleep 0.05; done
kill -TERM "$listener" 2>/dev/null || true
wait "$listener" || true

cat "$received"
echo "control_sender exited with status $status"
exit "$status"

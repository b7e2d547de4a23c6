#!/usr/bin/env bash
# Sends VALUE for real: starts the listener on "zenq_control", runs the sender once, prints what
# the listener received, then stops the listener, which removes its queue, and says in words what
# the sender's status means. Exits with the sender's status (0 to 3), 64 for a wrong usage, 69 when
# the listener cannot start. With CONTROL_SENDER_PROGRAMS naming a folder that holds both programs
# (as the tests do), it takes them from there and installs and builds nothing.
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: scripts/run.sh VALUE" >&2
  exit 64
fi
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${CONTROL_SENDER_PROGRAMS:-}
if [ -z "$bin" ]; then
  "$root/scripts/install-deps.sh"
  "$root/scripts/build.sh"
  bin=$root/build/release
fi

# Why the sender rejected the text $1: "too large" for a number beyond the double range, "too
# small" for a nonzero number too close to zero for it, "unreadable" for a text that is no
# decimal number.
rejection_of() {
  LC_ALL=C text=$1 awk 'BEGIN {
    text = ENVIRON["text"]
    if (text !~ /^[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?$/) print "unreadable"
    else if (text + 0 >= 1 || text + 0 <= -1) print "too large"
    else print "too small"
  }'
}

received=$(mktemp)
trap 'rm -f "$received"' EXIT
"$bin/control_listen" --count 1 >"$received" &
listener=$!
listening() { grep -q '^listening' "$received"; }
for _ in $(seq 100); do
  if listening || ! kill -0 "$listener" 2>/dev/null; then break; fi
  sleep 0.05
done
if ! listening; then
  kill -TERM "$listener" 2>/dev/null || true
  listener_status=0
  wait "$listener" || listener_status=$?
  echo "run.sh: the listener could not start (status $listener_status), so nothing was sent." >&2
  if [ "$listener_status" -eq 2 ]; then
    cat >&2 <<EOF
A queue "zenq_control" exists already: another receiver is running, or a listener that was
killed left its queue behind. When no receiver of yours is running, clear it once with
  $bin/control_listen --replace --step </dev/null
which takes the queue over and removes it at once, then run this again.
EOF
  fi
  exit 69
fi

status=0
"$bin/control_sender" "$1" || status=$?
for _ in $(seq 20); do kill -0 "$listener" 2>/dev/null || break; sleep 0.05; done
kill -TERM "$listener" 2>/dev/null || true
wait "$listener" || true

cat "$received"
case $status in
  0)
    if grep -Eq ' value -?inf ' "$received"; then
      meaning="$1 was sent as an infinity (beyond the float range);"
    else
      meaning="the value was stored in the queue;"
    fi
    meaning+=" the listener's line above shows what arrived"
    ;;
  1)
    case $(rejection_of "$1") in
      "too large") meaning="$1 is beyond the range of a double: nothing was sent" ;;
      "too small") meaning="$1 is nonzero but too small for a double: nothing was sent" ;;
      *) meaning="the text is not a readable value: nothing was sent; a readable value is one"
        meaning+=" decimal number such as 0.5, -2 or 1.5e3" ;;
    esac
    ;;
  2) meaning="no receiver is running: there is no queue \"zenq_control\"" ;;
  3) meaning="the queue failed: see control_sender's line above;"
    meaning+=" \`control_listen --inspect\` tells what is wrong with it" ;;
  *) meaning="not a status of control_sender" ;;
esac
echo "control_sender exited with status $status: $meaning"
exit "$status"

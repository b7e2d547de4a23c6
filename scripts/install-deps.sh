#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, and the packages named as
# arguments, when any is missing, through sudo when not root. With --build-only first, the test
# framework is left out. Packages of another architecture (wine32:i386) get that architecture added.
# apt's and dpkg's output goes to build/install-deps.log; its tail is shown only when the install
# fails. The package lists are updated at most once while CONTROL_SENDER_APT_MARKER names a file
# (scripts that call this several times set it); the file tells that the update was done.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

packages=(cmake make g++ libboost1.81-dev)
if [ "${1:-}" = --build-only ]; then
  shift
else
  packages+=(googletest libgtest-dev)
fi
packages+=("$@")

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
[ "$(id -u)" -ne 0 ] && as_root=(sudo)
mkdir -p "$root/build"
log=$root/build/install-deps.log
echo "installing with apt-get: ${missing[*]} (log: $log)" >&2
touch "$log"
first_line=$(($(wc -l <"$log") + 1))

# Runs a step of the install with its output in the log; on failure shows the tail of what this
# run wrote there.
logged() {
  echo "== $*" >>"$log"
  if ! "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive "$@" >>"$log" 2>&1; then
    tail -n "+$first_line" "$log" | tail -n 30 >&2
    echo "install-deps.sh: '$*' failed; the whole log is $log" >&2
    exit 1
  fi
}

marker=${CONTROL_SENDER_APT_MARKER:-}
update_needed=true
[ -n "$marker" ] && [ -e "$marker" ] && update_needed=false

native=$(dpkg --print-architecture)
for package in "${missing[@]}"; do
  architecture=${package##*:}
  if [ "$architecture" != "$package" ] && [ "$architecture" != "$native" ] &&
    ! dpkg --print-foreign-architectures | grep -qx "$architecture"; then
    logged dpkg --add-architecture "$architecture"
    update_needed=true
  fi
done

if $update_needed; then
  logged apt-get update
  if [ -n "$marker" ]; then : >"$marker"; fi
fi
logged apt-get install -y "${missing[@]}"

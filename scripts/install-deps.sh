#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when any is missing.
set -euo pipefail

packages=(cmake make g++ libboost-dev googletest libgtest-dev "$@")

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
[ "$(id -u)" -ne 0 ] && as_root=(sudo)

# A package of another architecture (wine32:i386) needs that architecture known to dpkg before
# the package lists are read.
add_foreign_architectures() {
  local package architecture
  for package in "$@"; do
    [[ $package == *:* ]] || continue
    architecture=${package##*:}
    [ "$architecture" = "$(dpkg --print-architecture)" ] && continue
    if ! dpkg --print-foreign-architectures | grep -qx "$architecture"; then
      "${as_root[@]}" dpkg --add-architecture "$architecture"
    fi
  done
}

echo "installing: ${missing[*]}" >&2
add_foreign_architectures "${missing[@]}"
"${as_root[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq "${missing[@]}" >&2

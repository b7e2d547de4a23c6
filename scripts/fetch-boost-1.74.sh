#!/usr/bin/env bash
# Unpacks Boost 1.74's headers from Debian's libboost1.74-dev into build/boost-1.74/boost and
# prints that folder, for building the receivers that the sender is tested against; the package
# itself is not installed, as it conflicts with the 1.81 one that the project builds with. Does
# nothing but print the folder when it is there already. Needs no root: apt-get download fetches
# the package into a temporary folder. Only when apt does not know the package are its lists
# updated, through sudo when not root. On failure apt's own words are shown.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
package=libboost1.74-dev
target=$root/build/boost-1.74
headers=$target/boost
if [ -e "$headers/version.hpp" ]; then
  echo "$headers"
  exit 0
fi

download=$(mktemp -d)
trap 'rm -rf "$download"' EXIT
# apt run as root downloads as its own unprivileged user, who must be able to write there.
if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then chown _apt "$download"; fi

# Runs an apt command with its output kept; on failure shows that output and stops.
apt_step() {
  if ! (cd "$download" && "$@") >"$download/apt.log" 2>&1; then
    cat "$download/apt.log" >&2
    echo "fetch-boost-1.74.sh: '$*' failed" >&2
    exit 1
  fi
}

# The lists are updated at most once while CONTROL_SENDER_APT_MARKER names a file, as
# install-deps.sh does.
marker=${CONTROL_SENDER_APT_MARKER:-}
if ! apt-cache show "$package" >/dev/null 2>&1 && ! { [ -n "$marker" ] && [ -e "$marker" ]; }; then
  as_root=()
  [ "$(id -u)" -ne 0 ] && as_root=(sudo)
  apt_step "${as_root[@]}" apt-get update
  if [ -n "$marker" ]; then : >"$marker"; fi
fi
apt_step apt-get download "$package"

# Unpacked beside the target and moved in whole, so that an interrupted run leaves no half folder.
mkdir -p "$root/build"
unpacked=$(mktemp -d "$root/build/boost-1.74.XXXXXX")
trap 'rm -rf "$download" "$unpacked"' EXIT
dpkg-deb --fsys-tarfile "$download"/"$package"_*.deb | tar -x -C "$unpacked" ./usr/include/boost
version=$(sed -n 's/^#define BOOST_VERSION \([0-9]*\)$/\1/p' "$unpacked/usr/include/boost/version.hpp")
if [ "$version" != 107400 ]; then
  echo "fetch-boost-1.74.sh: $package holds Boost version '$version', not 107400" >&2
  exit 1
fi
rm -rf "$target"
mkdir "$target"
mv "$unpacked/usr/include/boost" "$headers"
echo "$headers"

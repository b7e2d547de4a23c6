#!/usr/bin/env bash
# Builds the Debian package of the last commit twice, from clones in two differently named
# temporary folders, and fails unless both packages have the same bytes and neither folder's name
# appears in the programs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" git
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

packages=()
for folder in "$work/first" "$work/second-clone"; do
  git clone --quiet "$root" "$folder"
  git -C "$folder" checkout --quiet --detach "$(git -C "$root" rev-parse HEAD)"
  packages+=("$("$folder/scripts/build-deb.sh" | tail -1)")
done

for package in "${packages[@]}"; do
  unpacked=$work/unpacked
  rm -rf "$unpacked"
  dpkg-deb -x "$package" "$unpacked"
  for folder in "$work/first" "$work/second-clone"; do
    if grep -rlaF "$folder" "$unpacked"; then
      echo "$package holds the build folder $folder" >&2
      exit 1
    fi
  done
done
if ! cmp "${packages[@]}"; then
  echo "two builds of $(git -C "$root" rev-parse --short HEAD) differ" >&2
  exit 1
fi
echo "two builds of $(git -C "$root" rev-parse --short HEAD) in two folders are identical:" \
  "$(sha256sum <"${packages[0]}" | cut -d' ' -f1)"

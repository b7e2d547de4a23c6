#!/usr/bin/env bash
# Builds the release files of the last commit twice, from clones in two folders that differ in
# name and length: the Debian package and both Windows zips with their programs. Fails unless both
# builds give the same bytes and no program holds the folder it was built in. Changes not yet
# committed are not in the clones.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" --build-only git unzip
work=$(mktemp -d /tmp/control-sender-reproduce-XXXXXX)
trap 'rm -rf "$work"' EXIT
commit=$(git -C "$root" rev-parse HEAD)
copies=("$work/one" "$work/second/a-longer-folder")

for copy in "${copies[@]}"; do
  git clone --quiet --no-checkout "$root" "$copy"
  git -C "$copy" checkout --quiet --detach "$commit"
  "$copy/scripts/build-deb.sh" >/dev/null
  "$copy/scripts/build-windows.sh" >/dev/null
done

failures=0
fail() {
  echo "not reproducible: $*" >&2
  failures=$((failures + 1))
}

first=${copies[0]} second=${copies[1]}
released=()
for file in "$first"/dist/*; do
  released+=("dist/$(basename "$file")")
done
for word_size in x86_64 x86; do
  for program in control_sender.exe control_listen.exe; do
    released+=("build/windows-$word_size/$program")
  done
done
for file in "${released[@]}"; do
  cmp -s "$first/$file" "$second/$file" || fail "$file differs between the two builds"
done

# The programs as built and as released; every folder of both builds lies under the work folder,
# whose name is unique.
for copy in "${copies[@]}"; do
  unpacked=$copy/unpacked
  mkdir "$unpacked"
  dpkg-deb -x "$copy"/dist/*.deb "$unpacked/deb"
  for zip in "$copy"/dist/*.zip; do
    (cd "$unpacked" && unzip -q "$zip")
  done
  for program in "$unpacked"/deb/usr/bin/* "$unpacked"/*/*.exe "$copy"/build/windows-*/control_*.exe; do
    if grep -q -a -F "$(basename "$work")" "$program"; then
      fail "${program#"$work"/} holds the folder it was built in"
    fi
  done
done

[ "$failures" -eq 0 ] || exit 1
echo "two builds of $commit give the same ${#released[@]} files: ${released[*]}"

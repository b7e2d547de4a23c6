#!/usr/bin/env bash
# Builds the Windows release twice from the last commit, in two clones whose folders differ in
# name and length, and checks that the programs and the zips are the same byte for byte and that
# no program holds the folder it was built in. Changes not yet committed are not in the clones.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/control-sender-reproduce-XXXXXX)
trap 'rm -rf "$work"' EXIT
commit=$(git -C "$root" rev-parse HEAD)
copies=("$work/one" "$work/second/a-longer-folder")

for copy in "${copies[@]}"; do
  git clone --quiet --no-checkout "$root" "$copy"
  git -C "$copy" checkout --quiet --detach "$commit"
  "$copy/scripts/build-windows.sh" >/dev/null
done

failures=0
fail() {
  echo "not reproducible: $*" >&2
  failures=$((failures + 1))
}

first=${copies[0]} second=${copies[1]}
released=()
for zip in "$first"/dist/*.zip; do
  released+=("dist/$(basename "$zip")")
done
[ ${#released[@]} -eq 2 ] || fail "expected two zips, found: ${released[*]}"
for word_size in x86_64 x86; do
  for program in control_sender.exe control_listen.exe; do
    released+=("build/windows-$word_size/$program")
  done
done

for file in "${released[@]}"; do
  cmp -s "$first/$file" "$second/$file" || fail "$file differs between the two builds"
done

# The programs as built and as stripped into the zips; every folder of both builds lies under the
# work folder, whose name is unique.
for copy in "${copies[@]}"; do
  mkdir "$copy/unpacked"
  programs=()
  for zip in "$copy"/dist/*.zip; do
    (cd "$copy/unpacked" && unzip -q "$zip")
    top=$copy/unpacked/$(basename "$zip" .zip)
    programs+=("$top/control_sender.exe" "$top/control_listen.exe")
  done
  for word_size in x86_64 x86; do
    programs+=("$copy/build/windows-$word_size/control_sender.exe")
    programs+=("$copy/build/windows-$word_size/control_listen.exe")
  done
  for program in "${programs[@]}"; do
    if grep -q -a -F "$(basename "$work")" "$program"; then
      fail "${program#"$work"/} holds the folder it was built in"
    fi
  done
done

if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "two builds of $commit give the same ${#released[@]} files, ${released[*]}"

# Shared by the scripts that make release files; sourced, with $root set to the project's folder.

# Every time stamp in a release file is that of the last commit. A tree without its history, as
# git archive unpacks one, carries that time on its files.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  if [ "$(git -C "$root" rev-parse --show-toplevel 2>/dev/null)" = "$root" ]; then
    SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct)
  else
    SOURCE_DATE_EPOCH=$(find "$root" \( -path "$root/build" -o -path "$root/dist" \) -prune -o \
      -type f -printf '%T@\n' | sort -n | tail -1 | cut -d. -f1)
  fi
fi
export SOURCE_DATE_EPOCH

# Writes the lines of these files of dist/ into dist/SHA256SUMS, in place of any older ones.
record_checksums() {
  (
    cd "$root/dist"
    touch SHA256SUMS
    {
      awk -v names="$*" 'BEGIN { split(names, n, " "); for (i in n) skip[n[i]] = 1 }
        !($2 in skip)' SHA256SUMS
      sha256sum "$@"
    } | LC_ALL=C sort -k2 >SHA256SUMS.new
    mv SHA256SUMS.new SHA256SUMS
  )
}

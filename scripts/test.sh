#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test, in this order: the reader fuzzed for
# FUZZ_SECONDS (default 60); a 32-bit build of the programs; the tests built with AddressSanitizer
# and UndefinedBehaviorSanitizer; the Windows cross builds of both word sizes; the programs built
# with Boost 1.74; the Debian package; the release build's tests, among them the Windows programs
# of both word sizes under Wine, the package checked by lintian and its programs unpacked, and the
# sender against receivers built with Boost 1.74 (Linux and Windows, both word sizes); and last the
# release files of the last commit (the Debian package and both Windows zips) built twice in two
# folders and compared byte for byte. After each test run it lists the tests that skipped, with
# their reasons. A failing fuzz, test run or comparison does not stop the stages after it; the
# script then ends with status 1, naming what failed and, for each test that failed, its first
# failing line.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/test-environment.sh"
jobs=$(nproc)
# The package lists are updated at most once in the whole run, the first time anything is missing.
apt_marker_folder=$(mktemp -d)
trap 'rm -rf "$apt_marker_folder"' EXIT
export CONTROL_SENDER_APT_MARKER=$apt_marker_folder/updated
# The fuzzing and Windows build scripts install their own compilers.
"$root/scripts/install-deps.sh" wine wine64 wine32:i386 python3-pefile g++-multilib mandoc lintian \
  strace

failed=()
# Every build of the programs fails on a warning in their own code.
export CONTROL_SENDER_WERROR=ON
failed_tests=()

# Lists each test that the last ctest run in the build folder $1 skipped, with the reason that
# GoogleTest printed after "Skipped".
list_skipped() {
  local log=$1/Testing/Temporary/LastTest.log
  echo "== skipped tests in ${1#"$root"/}:"
  if [ ! -f "$log" ]; then
    echo "none: no test log"
    return 0
  fi
  # A GoogleTest case says "Skipped" and its reason before "[  SKIPPED ]"; a test program of its
  # own (one that ends with ctest's SKIP_RETURN_CODE) says "skipped: REASON".
  awk '
    /^[0-9]+\/[0-9]+ Test: / { test = $3; next }
    /^skipped: / { sub(/^skipped: /, ""); print "skipped: " test ": " $0; listed = 1; next }
    /: Skipped$/ { reason = ""; skipping = 1; next }
    skipping && /^\[  SKIPPED \] / {
      print "skipped: " $4 ": " (reason == "" ? "no reason given" : reason)
      skipping = 0
      listed = 1
      next
    }
    skipping && NF { reason = reason == "" ? $0 : reason " " $0 }
    END { if (!listed) print "none" }
  ' "$log"
}

# Prints a line for each test that failed in the last ctest run in the build folder $1, with its
# first failing line: for a GoogleTest program, each of its failed cases and its first "Failure"
# with the two lines after it; otherwise the test's last line of output and how long it ran (ctest's log
# does not tell a time limit from a failure; its output above does, "***Timeout").
list_failed() {
  awk -v folder="${1#"$root"/}" '
    function report(test, line) { print "failed test in " folder ": " test ": " line }
    /^[0-9]+\/[0-9]+ Test: / { test = $3; in_output = 0; case_name = ""; cases = 0; next }
    /^Output:$/ { in_output = 1; last = ""; next }
    /^<end of output>$/ { in_output = 0; next }
    /^Test time = / { took = $4 " s"; next }
    in_output && /^\[ RUN      \] / { case_name = $4; sub(/,$/, "", case_name); first = ""; next }
    in_output && want_next && NF { first = first " " $0; want_next--; next }
    in_output && /: Failure$/ && first == "" { first = $0; want_next = 2; next }
    in_output && /^\[  FAILED  \] / {
      name = $4
      sub(/,$/, "", name)
      if (name == case_name && !((test, name) in reported)) {
        reported[test, name] = 1
        report(test == name ? test : test " " name, first == "" ? "no failure line" : first)
        cases++
      }
      next
    }
    in_output && NF { last = $0 }
    /^Test Failed\./ && !cases {
      report(test, "failed after " took (last == "" ? ", with no output" : "; its last line: " last))
    }
  ' "$1/Testing/Temporary/LastTest.log"
}

# Runs the tests of the build folder $1 (the arguments after it go to ctest) and lists those that
# skipped; a failure is recorded, with the failed tests.
run_tests() {
  local folder=$1
  shift
  if ! ctest --test-dir "$folder" -j"$jobs" --output-on-failure "$@"; then
    failed+=("the tests in ${folder#"$root"/}")
    mapfile -t -O "${#failed_tests[@]}" failed_tests < <(list_failed "$folder")
  fi
  list_skipped "$folder"
}

echo "== fuzzing the value text reader for ${FUZZ_SECONDS:-60} s"
"$root/scripts/fuzz.sh" "${FUZZ_SECONDS:-60}" || failed+=("fuzzing")

echo "== 32-bit Linux build of the programs, for the tests across word sizes"
cmake -S "$root" -B "$root/build/linux-x86" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-m32 \
  -DCONTROL_SENDER_TESTS=OFF -DCONTROL_SENDER_STORE_CHECK=ON >/dev/null
cmake --build "$root/build/linux-x86" -j"$jobs" >/dev/null

echo "== AddressSanitizer and UndefinedBehaviorSanitizer build"
sanitize="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S "$root" -B "$root/build/sanitize" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCONTROL_SENDER_LINK=dynamic -DCMAKE_CXX_FLAGS="$sanitize" \
  -DCONTROL_SENDER_LINUX32_BUILD="$root/build/linux-x86" >/dev/null
cmake --build "$root/build/sanitize" -j"$jobs" >/dev/null
# The stress tests run in the release stage alone: under the sanitizers a single-stepped sender
# takes many times the steps.
run_tests "$root/build/sanitize" -LE stress

echo "== Windows cross builds, 64-bit and 32-bit"
"$root/scripts/build-windows.sh"

echo "== the programs built with Boost 1.74, as receivers may be, for the tests between versions"
"$root/scripts/build-boost-1.74.sh"

echo "== Debian package"
package=$("$root/scripts/build-deb.sh" | tail -1)
echo "$package"

echo "== release build, with the Windows programs tested under Wine and the package unpacked"
"$root/scripts/build.sh" -DCONTROL_SENDER_WINDOWS_BUILD_X86_64="$root/build/windows-x86_64" \
  -DCONTROL_SENDER_WINDOWS_BUILD_X86="$root/build/windows-x86" \
  -DCONTROL_SENDER_LINUX32_BUILD="$root/build/linux-x86" -DCONTROL_SENDER_DEB="$package" \
  -DCONTROL_SENDER_BOOST174_LINUX_BUILD="$root/build/boost-1.74-linux-x86_64" \
  -DCONTROL_SENDER_BOOST174_LINUX32_BUILD="$root/build/boost-1.74-linux-x86" \
  -DCONTROL_SENDER_BOOST174_WINDOWS_BUILD_X86_64="$root/build/boost-1.74-windows-x86_64" \
  -DCONTROL_SENDER_BOOST174_WINDOWS_BUILD_X86="$root/build/boost-1.74-windows-x86"
run_tests "$root/build/release"

echo "== the release files of the last commit built in two folders"
"$root/scripts/check-reproducible.sh" || failed+=("the reproducibility check")

if [ ${#failed[@]} -ne 0 ]; then
  printf 'failed: %s\n' "${failed[@]}" >&2
  if [ ${#failed_tests[@]} -ne 0 ]; then printf '%s\n' "${failed_tests[@]}" >&2; fi
  exit 1
fi

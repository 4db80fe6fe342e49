#!/usr/bin/env bash
# run-suites.sh PROGRAM JOBS SECONDS: runs every test suite of a GoogleTest
# program in a process of its own, JOBS at a time, each within SECONDS.
# A suite fails when its process fails: a failed test, a crash, or a
# sanitizer's report at exit (such as a leak). Prints the output of every
# failed suite and exits non-zero if there was one.
set -uo pipefail
program=$(realpath "$1")
jobs=$2
limit=$3
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# Suite lines start in the first column ("Suite." or "Prefix/Suite/0.",
# possibly followed by a "# TypeParam" comment); test lines are indented.
"$program" --gtest_list_tests | awk '/^[^ ]/ { sub(/[ \t]*#.*/, ""); print }' >"$logs/suites" || exit 1

run_suite() {
  local suite=$1 log
  log="$logs/$(tr '/' '_' <<<"$suite")log"
  if timeout "$limit" "$program" --gtest_filter="${suite}*" --gtest_brief=1 >"$log" 2>&1; then
    echo "ok $suite"
  else
    echo "FAILED $suite (exit $?)"
    cat "$log"
  fi
}
export -f run_suite
export program logs limit

cd "$(dirname "$program")" || exit 1
xargs -P "$jobs" -I{} bash -c 'run_suite "$1"' _ {} <"$logs/suites" >"$logs/results"
total=$(wc -l <"$logs/suites")
failed=$(grep -c '^FAILED ' "$logs/results")
if ((failed)); then
  awk '/^FAILED /,/^ok /' "$logs/results" | grep -v '^ok '
  echo "$failed of $total suites failed"
  exit 1
fi
echo "all $total suites passed"

#!/usr/bin/env bash
# run-suites.sh PROGRAM JOBS SECONDS [FIRST]: runs every test suite of a
# GoogleTest program in a process of its own, JOBS at a time, each within
# SECONDS. The suites named in the file FIRST (one a line, "#" comments) start
# first, in its order, the others then in the program's order.
# A suite fails when its process fails: a failed test, a crash, or a
# sanitizer's report at exit (such as a leak). Prints the output of every
# failed suite and exits non-zero if there was one.
set -uo pipefail
program=$(realpath "$1")
jobs=$2
limit=$3
first=${4:+$(realpath "$4")}
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# Suite lines start in the first column and end in a dot ("Suite." or
# "Prefix/Suite/0.", possibly followed by a "# TypeParam" comment); test
# lines are indented; other lines (such as the one gtest_main prints) are
# not suites.
"$program" --gtest_list_tests | awk '/^[^ ]/ { sub(/[ \t]*#.*/, ""); if (/\.$/) print }' >"$logs/listed" || exit 1
cp "$logs/listed" "$logs/suites"
if [ -n "$first" ]; then
  # The named suites the program has, in the file's order, then the rest.
  grep -v '^[[:space:]]*\(#\|$\)' "$first" | grep -Fx -f "$logs/listed" >"$logs/suites"
  grep -Fxv -f "$logs/suites" "$logs/listed" >>"$logs/suites"
fi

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

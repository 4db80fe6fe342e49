#!/usr/bin/env bash
# run-suites.sh PROGRAM JOBS SECONDS [FIRST]: runs the test suites of a
# GoogleTest program, the suites of one source file in a process of their
# own, JOBS processes at a time, each within SECONDS. The files of the suites
# named in the file FIRST (one a line, "#" comments) start first, in its
# order, the others then in the program's order.
# A file fails when its process fails: a failed test, a crash, or a
# sanitizer's report at exit (such as a leak). Prints the output of every
# failed file and exits non-zero if there was one, then how many tests ran,
# passed, were skipped (by reason) and failed in all (scripts/test-counts.py).
# Meanwhile, every minute, how many files are done.
set -uo pipefail
program=$(realpath "$1")
jobs=$2
limit=$3
first=${4:+$(realpath "$4")}
counts=$(dirname "$(realpath "$0")")/test-counts.py
# shellcheck source=progress.sh
. "$(dirname "$(realpath "$0")")/progress.sh"
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# The list with each test's source file; one line per file: the file, a
# tab, and the filter of its suites ("Suite.*:Prefix/Other.*").
"$program" --gtest_list_tests --gtest_output=json:"$logs/list.json" >/dev/null || exit 1
python3 - "$logs/list.json" "$first" >"$logs/files" <<'EOF' || exit 1
import json, os, sys

listed = json.load(open(sys.argv[1]))["testsuites"]
named = []
if sys.argv[2]:
    named = [l.strip() for l in open(sys.argv[2]) if l.strip() and not l.lstrip().startswith("#")]
suites = {}  # source file -> its suites, in the program's order
of = {}  # suite -> source file
def tests_path(f):
    # The same file by its path from the tests folder: a file compiled on
    # its own may carry a path relative to the build (ccache's base dir),
    # one in a unity batch an absolute one.
    at = f.rfind("tests/")
    return f[at:] if at >= 0 else f
for suite in listed:
    if suite["testsuite"]:  # (a suite the program's own filter leaves out has none)
        source = tests_path(suite["testsuite"][0]["file"])
        suites.setdefault(source, []).append(suite["name"])
        of[suite["name"] + "."] = source
order = list(dict.fromkeys([of[n] for n in named if n in of] + list(suites)))
root = os.path.commonpath([os.path.dirname(f) for f in order]) if order else ""
for source in order:
    print(os.path.relpath(source, root), ":".join(s + ".*" for s in suites[source]), sep="\t")
EOF

run_file() {
  local source=${1%%$'\t'*} filter=${1#*$'\t'} log
  log="$logs/$(tr '/' '_' <<<"$source").log"
  if timeout "$limit" "$program" --gtest_filter="$filter" --gtest_brief=1 \
    --gtest_output=xml:"${log%.log}.xml" >"$log" 2>&1; then
    echo "ok $source"
    echo ok >>"$logs/done"
  else
    echo "FAILED $source (exit $?)"
    cat "$log"
    echo FAILED >>"$logs/done"
  fi
}
export -f run_file
export program logs limit

cd "$(dirname "$program")" || exit 1
total=$(wc -l <"$logs/files")
: >"$logs/done"
tr '\n' '\0' <"$logs/files" | xargs -0 -P "$jobs" -I{} bash -c 'run_file "$1"' _ {} >"$logs/results" &
runner=$!
files_done() { echo "$(wc -l <"$logs/done") of $total test files done, $(grep -c '^FAILED' "$logs/done") failed"; }
wait_reporting "$runner" files_done
wait "$runner"
failed=$(grep -c '^FAILED ' "$logs/results")
if ((failed)); then awk '/^FAILED /,/^ok /' "$logs/results" | grep -v '^ok '; fi
# The tests of all files, from each file's report (named as its log).
cut -f1 "$logs/files" | tr '/' '_' | sed "s|^|$logs/|; s|\$|.xml|" | tr '\n' '\0' |
  xargs -0 python3 "$counts"
if ((failed)); then
  echo "$failed of $total test files failed"
  exit 1
fi
echo "the suites of all $total test files passed"

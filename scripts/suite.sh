# shellcheck shell=bash disable=SC2034 # the totals are read by scripts/test
# Runs a ctest suite and adds its counts to the totals. Sourced by
# scripts/test.

passed=0
failed=0
skipped=0
status=0

# suite NAME CTEST_ARGUMENTS...
#
# ctest's own summary counts a skipped test as passed ("N% tests passed, F
# tests failed out of T"); the skipped ones are those it lists as
# "(Skipped)" among the tests that did not run.
suite() {
    local name=$1
    shift
    echo "=== $name"
    local log
    log=$(mktemp)
    ctest "$@" --output-on-failure -j"$(nproc)" 2>&1 | tee "$log"
    local rc=${PIPESTATUS[0]}
    local line
    line=$(grep -E "tests passed, [0-9]+ tests failed out of [0-9]+" "$log" | tail -n 1)
    local skips
    skips=$(grep -cE '^[[:space:]]*[0-9]+ - .* \(Skipped\)$' "$log")
    rm -f "$log"
    if [ -z "$line" ]; then
        echo "$name: no tests ran"
        status=1
        return
    fi
    local total fails
    total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
    fails=$(sed -E 's/.* ([0-9]+) tests failed.*/\1/' <<<"$line")
    passed=$((passed + total - fails - skips))
    failed=$((failed + fails))
    skipped=$((skipped + skips))
    [ "$rc" -eq 0 ] || status=1
}

# The one line that counts every test of every suite.
count_line() {
    echo "all suites: $passed passed, $failed failed, $skipped skipped"
}

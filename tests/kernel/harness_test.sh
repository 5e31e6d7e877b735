#!/bin/bash
# harness_test.sh RUNNER - the guest runner, from the host: it returns the
# command's exit code and output, stops a hanging command at its time-out
# with 124, reports missing prerequisites as 77, and leaves no guest process
# behind, also when it is itself killed (as ctest does at its time-out).
set -u
RUNNER=$(realpath "${1:?usage: harness_test.sh RUNNER}") || exit 1
fails=0
fail() { echo "FAIL: $*" >&2; fails=$((fails + 1)); }

# Run directories of this test only, so parallel kernel tests are not counted.
export RUVO_GUEST_TMP
RUVO_GUEST_TMP=$(mktemp -d /tmp/ruvo-harness-test.XXXXXX) || exit 1
trap 'rm -rf "$RUVO_GUEST_TMP"' EXIT
out=$RUVO_GUEST_TMP/out
err=$RUVO_GUEST_TMP/err
leftovers() { # guest processes of this test's runs (UML or QEMU)
	local f a
	for f in /proc/[0-9]*/cmdline; do
		IFS= read -r -d '' a 2> /dev/null < "$f" || continue
		case "$a" in */linux.uml|*/linux|*qemu-system*) ;; *) continue ;; esac
		tr '\0' ' ' 2> /dev/null < "$f" | grep -qF "RUVO_RUN=$RUVO_GUEST_TMP/" && echo "${f//[!0-9]/}"
	done
}
expect_clean() {
	local p
	p=$(leftovers)
	[ -z "$p" ] || { fail "$1: guest processes left running:"; ps -o pid,args -p "${p//$'\n'/,}" >&2; kill -KILL $p; }
}

# Prerequisites missing: skip, with a reason, without booting.
RUVO_GUEST_UML=/nonexistent "$RUNNER" true > "$out" 2> "$err"
rc=$?
[ "$rc" = 77 ] && grep -q 'SKIP' "$err" || fail "missing UML kernel: exit $rc, not 77 with a reason; stderr: $(cat "$err")"

# Exit code, stdout and stderr kept apart, the caller's environment and cwd.
cd "$RUVO_GUEST_TMP" || exit 1
HARNESS_PROBE=probe-value "$RUNNER" -t 60 \
	'echo "out $HARNESS_PROBE $PWD $RUVO_GUEST"; echo err >&2; test -e /proc/net/can/stats || exit 9; exit 3' \
	> "$out" 2> "$err"
rc=$?
[ "$rc" = 77 ] && { echo "SKIP: the guest cannot start here: $(cat "$err")"; exit 77; }
[ "$rc" = 3 ] || fail "exit code: got $rc, want 3; stderr: $(tail -n 5 "$err")"
[ "$(cat "$out")" = "out probe-value $RUVO_GUEST_TMP uml" ] || fail "stdout: '$(cat "$out")'"
grep -qx err "$err" || fail "stderr: '$(cat "$err")'"
expect_clean "after a normal run"

# A hanging command, with background children of its own: stopped by the
# time-out, reported as 124, nothing left.
t0=$SECONDS
"$RUNNER" -t 5 'sleep 300 & sleep 300' > "$out" 2> "$err"
rc=$?
[ "$rc" = 124 ] || fail "hang: exit $rc, want 124"
grep -q TIMEOUT "$err" || fail "hang: no TIMEOUT message"
# generous: a loaded CI machine boots slowly, the point is that it ends at all
[ $((SECONDS - t0)) -le 25 ] || fail "hang: runner took $((SECONDS - t0)) s with -t 5"
expect_clean "after a time-out"

# The runner killed while the guest runs: SIGTERM (its trap) and SIGKILL (no
# trap; what ctest does at its time-out), both at once to save a boot.
"$RUNNER" -t 60 'echo up; sleep 300' > "$out.term" 2>&1 &
pterm=$!
"$RUNNER" -t 60 'echo up; sleep 300' > "$out.kill" 2>&1 &
pkill_=$!
for ((i = 0; i < 400; i++)); do
	grep -q up "$out.term" && grep -q up "$out.kill" && break
	sleep 0.1
done
[ -n "$(leftovers)" ] || fail "killed runner: the guests did not start: $(cat "$out.term" "$out.kill")"
kill -TERM "$pterm"
kill -KILL "$pkill_"
wait "$pterm" "$pkill_" 2> /dev/null
sleep 0.5
expect_clean "after the runner was killed"

[ "$fails" = 0 ] || { echo "$fails harness check(s) failed" >&2; exit 1; }
echo "harness: all checks passed"

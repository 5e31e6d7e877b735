#!/bin/bash
# harness_test.sh RUNNER - the guest runner, from the host: it returns the
# command's exit code and output, stops a hanging command at its time-out
# with 124, reports missing prerequisites as 77, and leaves no guest process
# behind, also when it is itself killed (as ctest does at its time-out); for
# each guest that starts here (UML, QEMU; QEMU with kernel 6.12). A UML that
# dies at boot sends the automatic choice to QEMU and makes -b uml a skip.
set -u
RUNNER=$(realpath "${1:?usage: harness_test.sh RUNNER}") || exit 1
fails=0
fail() { echo "FAIL: $*" >&2; fails=$((fails + 1)); }
# the runner's defaults, whatever the caller asks for
unset RUVO_GUEST_BACKEND RUVO_GUEST_KERNEL

# Run directories of this test only, so parallel kernel tests are not counted.
export RUVO_GUEST_TMP
RUVO_GUEST_TMP=$(mktemp -d /tmp/ruvo-harness-test.XXXXXX) || exit 1
trap 'rm -rf "$RUVO_GUEST_TMP"' EXIT
T=$RUVO_GUEST_TMP
out=$T/out
err=$T/err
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

# Guests that cannot start: a skip with its reason, without booting.
# stderr must contain | environment | runner options
mkdir "$T/empty"
while IFS='|' read -r want envs opts; do
	read -ra envs <<< "$envs"
	read -ra opts <<< "$opts"
	env "${envs[@]}" "$RUNNER" "${opts[@]}" true > "$out" 2> "$err"
	rc=$?
	[ "$rc" = 77 ] && grep -q "SKIP: .*$want" "$err" ||
		fail "${envs[*]} ${opts[*]}: exit $rc, not 77 with '$want'; stderr: $(cat "$err")"
done << EOF
user-mode Linux kernel not installed|RUVO_GUEST_UML=/nonexistent|-b uml
no QEMU guest kernel 6.1 .*setup.sh qemu as root|RUVO_GUEST_CACHE=$T/empty|-b qemu
no QEMU guest kernel 6.12 .*setup.sh qemu-6.12 as root|RUVO_GUEST_CACHE=$T/empty|--kernel 6.12
user-mode Linux has kernel 6.1 only|RUVO_GUEST_KERNEL=6.12|-b uml
EOF

# Exit code, stdout and stderr kept apart, the caller's environment and cwd,
# the guest's kind and kernel. Returns 1 when this guest cannot start here.
run_checks() { # BACKEND KERNEL
	local rc
	HARNESS_PROBE=probe-value "$RUNNER" -b "$1" --kernel "$2" -t 90 \
		'echo "out $HARNESS_PROBE $PWD $RUVO_GUEST $RUVO_GUEST_KERNEL"; echo err >&2
		 test -e /proc/net/can/stats || exit 9; test "$RUVO_GUEST_KERNEL" = "$(uname -r)" || exit 8; exit 3' \
		> "$out" 2> "$err"
	rc=$?
	[ "$rc" = 77 ] && { echo "SKIP: $1 with kernel $2: $(cat "$err")"; return 1; }
	[ "$rc" = 3 ] || fail "$1 $2: exit code: got $rc, want 3; stderr: $(tail -n 5 "$err")"
	[[ $(cat "$out") == "out probe-value $T $1 $2."* ]] || fail "$1 $2: stdout: '$(cat "$out")'"
	grep -qx err "$err" || fail "$1 $2: stderr: '$(cat "$err")'"
	expect_clean "$1 $2: after a normal run"
}

# A hanging command, with background children of its own: stopped by the
# time-out, reported as 124, nothing left. Then the runner killed while the
# guest runs: SIGTERM (its trap) and SIGKILL (no trap; what ctest does at
# its time-out), both at once to save a boot.
end_checks() { # BACKEND
	local t0 rc pterm pkill_ i
	t0=$SECONDS
	"$RUNNER" -b "$1" -t 5 'sleep 300 & sleep 300' > "$out" 2> "$err"
	rc=$?
	[ "$rc" = 124 ] || fail "$1: hang: exit $rc, want 124"
	grep -q TIMEOUT "$err" || fail "$1: hang: no TIMEOUT message"
	# generous: a loaded CI machine boots slowly, the point is that it ends at all
	[ $((SECONDS - t0)) -le 25 ] || fail "$1: hang: runner took $((SECONDS - t0)) s with -t 5"
	expect_clean "$1: after a time-out"

	"$RUNNER" -b "$1" -t 60 'echo up; sleep 300' > "$out.term" 2>&1 &
	pterm=$!
	"$RUNNER" -b "$1" -t 60 'echo up; sleep 300' > "$out.kill" 2>&1 &
	pkill_=$!
	for ((i = 0; i < 600; i++)); do
		grep -q up "$out.term" && grep -q up "$out.kill" && break
		sleep 0.1
	done
	[ -n "$(leftovers)" ] || fail "$1: killed runner: the guests did not start: $(cat "$out.term" "$out.kill")"
	kill -TERM "$pterm"
	kill -KILL "$pkill_"
	wait "$pterm" "$pkill_" 2> /dev/null
	# the kernel ends the guests of a killed runner, which takes a while on a
	# loaded machine: what is still there after that is left running
	for ((i = 0; i < 300; i++)); do [ -z "$(leftovers)" ] && break; sleep 0.1; done
	expect_clean "$1: after the runner was killed"
}

cd "$T" || exit 1
started=0 uml_boots=0 qemu_starts=0
if run_checks uml 6.1; then end_checks uml; started=1 uml_boots=1; fi
if run_checks qemu 6.1; then end_checks qemu; started=1 qemu_starts=1; fi
run_checks qemu 6.12 && started=1
[ "$started" = 1 ] || { echo "SKIP: no guest can start here"; exit 77; }

# A QEMU guest that dies in the kernel's start-up, before the command (as
# 6.12 now and then does under software emulation): booted once more, once,
# without showing the first boot's output again. A command that takes its
# guest down (no exit code) has started: it must not run twice, also when
# the console (buffered) has not shown that it started.
if [ "$qemu_starts" = 1 ]; then
	mkdir -p "$T/badqemu"
	cat > "$T/badqemu/qemu-system-x86_64" << EOF
#!/bin/bash
echo boot >> "$T/badqemu/boots"
[ -n "\${HARNESS_QEMU_NOCONSOLE:-}" ] && set -- "\${@/#file:*console.log/null}"
[ "\$(wc -l < "$T/badqemu/boots")" -gt "\$HARNESS_QEMU_DEATHS" ] && exec -a "\$0" "$(command -v qemu-system-x86_64)" "\$@"
[[ \$* =~ RUVO_RUN=([^ ]*) ]] && echo "stand-in: first boot's stderr" >> "\${BASH_REMATCH[1]}/stderr"
echo "stand-in: BUG: unable to handle page fault" >&2
exit 1
EOF
	chmod 755 "$T/badqemu/qemu-system-x86_64"
	for deaths in 1 2 0; do
		rm -f "$T/badqemu/boots" "$T/side"
		cmd='echo ran; exit 3' nocon=
		[ "$deaths" = 0 ] && nocon=1 cmd='echo ran; echo once >> "$HARNESS_SIDE"; sync; echo c > /proc/sysrq-trigger; sleep 10'
		HARNESS_SIDE=$T/side HARNESS_QEMU_DEATHS=$deaths HARNESS_QEMU_NOCONSOLE=$nocon \
			RUVO_GUEST_QEMU=$T/badqemu/qemu-system-x86_64 "$RUNNER" -b qemu -t 90 "$cmd" > "$out" 2> "$err"
		rc=$?
		n=$(wc -l < "$T/badqemu/boots")
		case $deaths in
		1) [ "$rc" = 3 ] && [ "$(cat "$out")" = ran ] && [ "$n" = 2 ] &&
			grep -q "the guest died before the command started (qemu, status 1); booting it once more" "$err" &&
			[ "$(grep -c "first boot's stderr" "$err")" = 1 ] ||
			fail "QEMU dies once at boot: exit $rc, $n boots, stdout '$(cat "$out")'; stderr: $(cat "$err")" ;;
		2) [ "$rc" = 125 ] && [ "$n" = 2 ] && grep -q "the guest died before its init ran (qemu, status 1)" "$err" ||
			fail "QEMU dies at every boot: exit $rc after $n boots, want 125 after 2; stderr: $(cat "$err")" ;;
		0) [ "$rc" = 125 ] && [ "$n" = 1 ] && [ "$(cat "$out")" = ran ] && [ "$(cat "$T/side" 2> /dev/null)" = once ] &&
			grep -q "guest ended without an exit code" "$err" ||
			fail "command crashes its guest: exit $rc after $n boots, want 125 after 1; stdout '$(cat "$out")'," \
				"side effect '$(cat "$T/side" 2> /dev/null)'; stderr: $(tail -n 5 "$err")" ;;
		esac
	done
	expect_clean "after the QEMU that dies at boot"
fi

# A UML that dies at boot, as Debian's does on hosts whose CPUs have AMX.
kver=$(ls /usr/lib/uml/modules 2> /dev/null | head -n1)
if [ -z "$kver" ]; then
	echo "SKIP: the stand-in for a UML that does not boot needs the UML modules (tests/kernel/setup.sh uml)"
else
	mkdir "$T/bad" "$T/cache"
	cat > "$T/bad/linux.uml" << EOF
#!/bin/sh
[ "\$1" = --version ] && { echo $kver; exit 0; }
echo boot >> "$T/bad/boots"
echo "Kernel panic - not syncing: Attempted to kill init! exitcode=0x0000000b"
exit 134
EOF
	chmod 755 "$T/bad/linux.uml"
	# a store of answers of its own, beside the real QEMU kernels
	real=${RUVO_GUEST_CACHE:-/var/cache/ruvo-guest}
	for f in kernel initrd.gz 6.12; do ln -s "$real/$f" "$T/cache/$f"; done
	boots() { local n=0; [ -f "$T/bad/boots" ] && n=$(wc -l < "$T/bad/boots"); echo "$n"; }

	# -b uml, three runs at once with nothing known yet: one boot finds it out
	# for all, each is a skip with the reason and without a panic trace
	for i in 1 2 3; do
		RUVO_GUEST_UML=$T/bad/linux.uml RUVO_GUEST_CACHE=$T/cache "$RUNNER" -b uml true > "$out.$i" 2> "$err.$i" &
	done
	for i in 1 2 3; do
		wait -n
		rc=$?
		[ "$rc" = 77 ] || fail "UML dies at boot, -b uml: exit $rc, want 77"
	done
	for i in 1 2 3; do
		grep -qx "run-in-guest: SKIP: user-mode Linux does not boot on this host (status 134 at boot)" "$err.$i" &&
			! grep -q panic "$err.$i" || fail "UML dies at boot, -b uml: stderr: $(cat "$err.$i")"
	done
	[ "$(boots)" = 1 ] || fail "UML dies at boot: booted $(boots) times to find out, not once"

	# the default: QEMU, one line why, and the answer known
	RUVO_GUEST_UML=$T/bad/linux.uml RUVO_GUEST_CACHE=$T/cache "$RUNNER" -t 90 'echo "$RUVO_GUEST"' > "$out" 2> "$err"
	rc=$?
	[ "$rc" = 0 ] && [ "$(cat "$out")" = qemu ] || fail "UML dies at boot, default: exit $rc, stdout '$(cat "$out")'"
	[ "$(grep -c . "$err")" = 1 ] &&
		grep -qx "run-in-guest: using qemu: user-mode Linux does not boot on this host (status 134 at boot)" "$err" ||
		fail "UML dies at boot, default: stderr: $(cat "$err")"
	[ "$(boots)" = 1 ] || fail "UML dies at boot: booted again although known"

	# an answer that is not one, or not for this UML, is found out again and replaced
	entry=$(ls "$T/cache"/uml-boots.* | grep -v '\.lock$')
	if [ ! -f "$entry" ]; then
		fail "UML dies at boot: want one stored answer, found '$entry'"
	else
		good=$(cat "$entry")
		for what in "damaged first line" "a yes under another key" "empty"; do
			case $what in
			damaged*) { echo maybe; sed -n '2,$p' <<< "$good"; } > "$entry" ;;
			*key) printf 'yes\nanother kernel %s\nuser-mode Linux boots on this host\n' "$T/bad/linux.uml" > "$entry" ;;
			empty) : > "$entry" ;;
			esac
			n=$(boots)
			RUVO_GUEST_UML=$T/bad/linux.uml RUVO_GUEST_CACHE=$T/cache "$RUNNER" --check > "$out" 2> "$err"
			[ "$(boots)" = $((n + 1)) ] && [ "$(cat "$entry")" = "$good" ] &&
				grep -qx "run-in-guest: using qemu: user-mode Linux does not boot on this host (status 134 at boot)" "$err" ||
				fail "UML answer, $what: $(($(boots) - n)) boots to find it out again, want 1;" \
					"stored now '$(head -n1 "$entry")'; stderr: $(cat "$err")"
		done
		n=$(boots)
		RUVO_GUEST_UML=$T/bad/linux.uml RUVO_GUEST_CACHE=$T/cache "$RUNNER" --check > /dev/null 2>&1
		[ "$(boots)" = "$n" ] || fail "UML answer: the replaced answer is not used"
	fi

	# the real UML with the same store has an answer of its own
	if [ "$uml_boots" = 1 ]; then
		RUVO_GUEST_CACHE=$T/cache "$RUNNER" -t 90 'echo "$RUVO_GUEST"' > "$out" 2> "$err"
		[ "$(cat "$out")" = uml ] || fail "real UML after the stand-in: '$(cat "$out")'; stderr: $(cat "$err")"
	fi
	expect_clean "after the UML that dies at boot"
fi

# A UML that boots and then fails in the guest's own set-up (its modules
# gone): no answer to whether UML boots. -b uml fails with the reason
# instead of a skip, and the next run asks again.
if [ "$uml_boots" = 1 ]; then
	mkdir "$T/setupfail" "$T/cache.setupfail"
	cat > "$T/setupfail/linux.uml" << EOF
#!/bin/bash
[ "\$1" = --version ] || echo boot >> "$T/setupfail/boots"
[[ \$* =~ RUVO_RUN=([^ ]*) ]] && rm -f "\${BASH_REMATCH[1]}"/modroot/lib/modules/*
exec -a "\$0" "$(command -v linux.uml)" "\$@"
EOF
	chmod 755 "$T/setupfail/linux.uml"
	RUVO_GUEST_UML=$T/setupfail/linux.uml RUVO_GUEST_CACHE=$T/cache.setupfail "$RUNNER" -b uml -t 60 true > "$out" 2> "$err"
	rc=$?
	[ "$rc" = 125 ] && grep -q "ruvo-guest: loading the CAN modules failed" "$err" && ! grep -q SKIP "$err" ||
		fail "UML set-up fails, -b uml: exit $rc, want 125 with the set-up failure; stderr: $(cat "$err")"
	RUVO_GUEST_UML=$T/setupfail/linux.uml RUVO_GUEST_CACHE=$T/cache.setupfail "$RUNNER" --check > "$out" 2> "$err"
	n=$(wc -l < "$T/setupfail/boots")
	[ "$n" = 3 ] && grep -qx "run-in-guest: using qemu: user-mode Linux did not start a command here (status 125)" "$err" ||
		fail "UML set-up fails: $n boots for -b uml and --check, want 3 (nothing remembered); stderr: $(cat "$err")"
	expect_clean "after the UML whose set-up fails"
fi

[ "$fails" = 0 ] || { echo "$fails harness check(s) failed" >&2; exit 1; }
echo "harness: all checks passed"

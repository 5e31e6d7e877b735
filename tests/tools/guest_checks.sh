# guest_checks.sh - shared by the scripts that run the programs
# inside the test guest; source it after the kernel fixtures. Builtins where
# they do: every process start costs tens of milliseconds in the guest.

failures=0
pass() { echo "ok   $1"; }
fail() {
	echo "FAIL $1"
	shift
	local line
	for line in "$@"; do echo "     $line"; done
	failures=$((failures + 1))
}
expect_eq() { # NAME GOT WANT
	if [ "$2" == "$3" ]; then pass "$1"; else fail "$1" "got:" "$2" "want:" "$3"; fi
}
expect_true() { # NAME DETAIL CONDITION (an arithmetic expression)
	if (($3)); then pass "$1"; else fail "$1" "$2"; fi
}
slurp() { # VAR FILE: the file's contents
	local -n _into=$1
	_into=
	IFS= read -r -d '' _into < "$2" || :
}
# The dump's lines without their time field: "(  12.345678) vcan0  123#11" -> "vcan0  123#11".
untimed() { # FILE
	local data line out=
	slurp data "$1"
	while IFS= read -r line; do [ -n "$line" ] && out+="${line#*) }"$'\n'; done <<< "$data"
	printf '%s' "$out"
}

# Runs a program and records its exit code, stdout and stderr in RC, OUT and
# ERR, and in the files $W/NAME.out and $W/NAME.err; its wall time in MS.
run() { # NAME CMD...
	local name=$1 t0=$EPOCHREALTIME t1
	shift
	"$@" > "$W/$name.out" 2> "$W/$name.err"
	RC=$?
	t1=$EPOCHREALTIME
	MS=$(((${t1/./} - ${t0/./}) / 1000))
	slurp OUT "$W/$name.out"
	slurp ERR "$W/$name.err"
}

# A line of the library's log ("[date] [ruvo] [level] ...").
is_log_line() { [[ $1 =~ ^\[[0-9]{4}-[0-9]{2}-[0-9]{2}\ .*\]\ \[ruvo\]\ \[ ]]; }

# The file without the library's log lines.
without_log() { # FILE
	local data line out=
	slurp data "$1"
	while IFS= read -r line; do
		is_log_line "$line" || out+="$line"$'\n'
	done <<< "${data%$'\n'}"
	printf '%s' "$out"
}

# The kernel loops a sent frame back through the sending CPU's backlog: a
# sender that runs on another CPU than the one before it, or moves while its
# backlog waits for the softirq thread, overtakes earlier frames. Where the
# order received is checked, the test shell and the senders it starts from
# then on stay on CPU 0.
# send_from_any_cpu ends that, so that the dumps started later run where the
# kernel puts them, as they would outside the test.
send_from_one_cpu() {
	_ruvo_cpus=$(taskset -p -c $$) && _ruvo_cpus=${_ruvo_cpus##*: } || _ruvo_cpus=
	taskset -p -c 0 $$ > /dev/null || fail "taskset on the test shell"
}
send_from_any_cpu() {
	[ -n "${_ruvo_cpus:-}" ] || return 0
	taskset -p -c "$_ruvo_cpus" $$ > /dev/null || fail "taskset back to CPUs $_ruvo_cpus"
	_ruvo_cpus=
}

# Microseconds since the epoch, from bash's clock.
now_us() { local t=$EPOCHREALTIME; echo $((${t/./})); }
# True once the clock has reached DEADLINE (microseconds, as now_us); no fork,
# for polling loops.
past() { # DEADLINE
	local t=$EPOCHREALTIME
	((${t/./} >= $1))
}

# Waits until DEV has N raw receivers (a bound socket shows in rcvlist_all),
# for up to 60 s (a program started under a sanitizer here takes seconds).
wait_receivers() { # DEV N
	local deadline=$(($(now_us) + 60000000)) data line n
	while :; do
		slurp data /proc/net/can/rcvlist_all
		n=0
		while IFS= read -r line; do [[ $line == *" $1 "* ]] && n=$((n + 1)); done <<< "$data"
		[ "$n" -ge "$2" ] && return 0
		past "$deadline" && break
		ruvo_sleep 0.02
	done
	echo "wait_receivers: $1 has $n receivers, not $2" >&2
	return 1
}

# TX_FRAMES: the frames the kernel's CAN core has sent since boot, all links
# together (no fork: polled).
can_tx_frames() {
	local data
	slurp data /proc/net/can/stats
	[[ $data =~ ([0-9]+)\ transmitted\ frames ]] && TX_FRAMES=${BASH_REMATCH[1]} || TX_FRAMES=0
}

# Waits until the last 4 KiB of FILE hold each TEXT, in this order (a dump
# has printed what it prints last), for up to 60 s: a process start under a
# sanitizer in the emulated guest alone takes seconds. False at the deadline.
wait_for_text() { # FILE TEXT...
	local file=$1 deadline=$(($(now_us) + 60000000))
	shift
	# (the dot keeps the line end that command substitution would cut)
	until _holds_in_order "$(tail -c 4096 "$file" 2> /dev/null; echo .)" "$@"; do
		past "$deadline" && { echo "wait_for_text: '$*' not in $file within 60 s" >&2; return 1; }
		ruvo_sleep 0.05
	done
}
_holds_in_order() { # TEXT PART...
	local rest=$1 part
	shift
	for part in "$@"; do
		[[ $rest == *"$part"* ]] || return 1
		rest=${rest#*"$part"}
	done
}

# Waits until FILE has stopped growing for a few checks in a row: the dump has
# printed all that reached it.
wait_quiet() { # FILE
	local last=-1 size same=0 i
	for ((i = 0; i < 600 && same < 3; i++)); do
		size=$(stat -c %s "$1")
		if [ "$size" = "$last" ]; then same=$((same + 1)); else same=0; fi
		last=$size
		ruvo_sleep 0.1
	done
}

# CPU time of process PID (all its threads), in clock ticks of 10 ms.
cpu_ticks() { # PID
	local stat fields
	slurp stat "/proc/$1/stat"
	read -r -a fields <<< "${stat##*) }"
	echo $((fields[11] + fields[12]))  # utime and stime, fields 14 and 15
}

# The counters of ruvo-candump's statistics line on standard error, as
# "RX DROPPED ERRORFRAMES BUSOFF", or "none".
dump_stats() { # ERRFILE
	local data last
	slurp data "$1"
	last=${data%$'\n'}
	last=${last##*$'\n'}
	if [[ $last =~ ^rx\ ([0-9]+),\ dropped\ ([0-9]+),\ error\ frames\ ([0-9]+),\ bus-off\ ([0-9]+)$ ]]; then
		echo "${BASH_REMATCH[1]} ${BASH_REMATCH[2]} ${BASH_REMATCH[3]} ${BASH_REMATCH[4]}"
	else
		echo none
	fi
}

# Frame lines, RX overflow lines and the frames those report lost, and any
# other line, in the dump's output: "FRAMES OVERFLOWLINES LOST OTHER".
dump_counts() { # OUTFILE
	awk '/^\([ 0-9.-]+\) [^ ]+  \*\* RX overflow: [0-9]+ frame\(s\) lost$/ {
	         o++; n = $0; sub(/.*RX overflow: /, "", n); sub(/ .*/, "", n); lost += n; next }
	     /^\([ 0-9.-]+\) [^ ]+  [0-9A-F]+#/ { f++; next }
	     { x++ }
	     END { printf "%d %d %d %d\n", f, o, lost, x }' "$1"
}

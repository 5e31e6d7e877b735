#!/bin/bash
# run-in-guest.sh - run a command inside a throw-away Linux guest whose kernel
# has SocketCAN (can, can-raw, can-dev, vcan loaded; slcan, can-bcm, ... load
# on demand), stream its output, power the guest off and return the command's
# exit code. The build hosts' own kernel has no CAN support.
#
# Backends:
#   uml   Debian's user-mode Linux kernel (6.1) run as a host process; the
#         command starts ~2.5 s after launch. One CPU; every system call and
#         process start is slow (~50 us / ~45 ms). No ASan/TSan binaries.
#         It does not boot on hosts whose CPUs have AMX: there -b uml is a skip.
#   qemu  qemu-system-x86_64 (software emulation) booting Debian's
#         linux-image-amd64 (6.1, or 6.12 with --kernel 6.12); the command
#         starts ~4.5 s after launch. --smp N; ASan/TSan binaries run. A
#         guest that dies before the command started is booted once more.
#   auto  (default) uml where it boots on this host, qemu otherwise and for
#         kernel 6.12; one line on stderr says which and why. Whether UML
#         boots is found out once and remembered (in RUVO_GUEST_CACHE, or
#         ~/.cache/ruvo-guest when that is not writable): "no" only when it
#         died before the guest's init ran. Other failures are not
#         remembered; -b uml then runs and fails with the reason.
# The guest sees the host's / read-write (hostfs or virtio-9p), the caller's
# exported environment and working directory; stdin is /dev/null. Added in
# the guest: RUVO_GUEST=uml|qemu, RUVO_GUEST_KERNEL (the guest kernel's
# release, as uname -r), RUVO_GUEST_CPUS, RUVO_GUEST_RUN (the run directory,
# removed after the run) and TMPDIR (a tmpfs in the guest).
#
# Usage:
#   run-in-guest.sh [options] [--] 'shell command; more'  # one word, not a file: bash -c
#   run-in-guest.sh [options] [--] script [args...]       # a non-executable file: bash script
#   run-in-guest.sh [options] [--] prog [args...]         # otherwise executed as given
# Options (environment variable in parentheses):
#   -b uml|qemu|auto  backend                           (RUVO_GUEST_BACKEND, default auto)
#   --kernel 6.1|6.12 guest kernel: 6.12 needs qemu     (RUVO_GUEST_KERNEL, default 6.1)
#   -t SECS       overall time-out, boot included       (RUVO_GUEST_TIMEOUT, default 300)
#   -m SIZE       guest memory, e.g. 512M, 2G           (RUVO_GUEST_MEM, default 1G)
#   --smp N       qemu: number of CPUs                  (RUVO_GUEST_SMP, default 2)
#   --vcan NAME   create vcan NAME (MTU 72, up) before the command; repeatable
#   --kvaser N    qemu: N emulated kvaser_pci (SJA1000) CAN controllers on one
#                 virtual bus, driver loaded; links of kind "can", down (RUVO_GUEST_KVASER)
#   -v            guest console and timing on stderr    (RUVO_GUEST_VERBOSE=1)
#   -k            keep the run directory                (RUVO_GUEST_KEEP=1)
#   --check       only make the automatic choice (find out whether UML boots
#                 here, unless known) and print it; no command
# Also: RUVO_GUEST_CACHE (QEMU kernel cache, default /var/cache/ruvo-guest),
# RUVO_GUEST_TMP (where run directories go, default /tmp).
# Exit status: the command's; 124 time-out; 125 the guest or its set-up
# failed (console tail printed); 77 the guest cannot be started here because
# something is missing (one line on stderr: run setup.sh as root), or UML
# was asked for where it does not boot or with kernel 6.12; 2 usage.
# Nothing is left running afterwards, also when this script is killed.
set -u
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)

usage() { echo "run-in-guest: $*" >&2; exit 2; }
skip_why() { echo "run-in-guest: SKIP: $*" >&2; exit 77; }
skip() { # what setup.sh prepares the guest that is missing
	local what=uml
	[ "$BACKEND" = qemu ] && what=qemu
	[ "$BACKEND" = qemu ] && [ "$KERNEL" != 6.1 ] && what=qemu-$KERNEL
	skip_why "$* (run tests/kernel/setup.sh $what as root)"
}
die() { echo "run-in-guest: $*" >&2; exit 125; }

UML=
QEMU=
BACKEND=${RUVO_GUEST_BACKEND:-auto}
KERNEL=${RUVO_GUEST_KERNEL:-6.1}
CHECK=0
TIMEOUT=${RUVO_GUEST_TIMEOUT:-300}
MEM=${RUVO_GUEST_MEM:-1G}
SMP=${RUVO_GUEST_SMP:-2}
VCANS=
KVASER=${RUVO_GUEST_KVASER:-0}
VERBOSE=${RUVO_GUEST_VERBOSE:-0}
KEEP=${RUVO_GUEST_KEEP:-0}
CACHE=${RUVO_GUEST_CACHE:-/var/cache/ruvo-guest}

while [ $# -gt 0 ]; do
	case "$1" in
	-b) [ $# -ge 2 ] || usage "-b needs an argument"; BACKEND=$2; shift 2 ;;
	-t) [ $# -ge 2 ] || usage "-t needs an argument"; TIMEOUT=$2; shift 2 ;;
	-m) [ $# -ge 2 ] || usage "-m needs an argument"; MEM=$2; shift 2 ;;
	--kernel) [ $# -ge 2 ] || usage "--kernel needs an argument"; KERNEL=$2; shift 2 ;;
	--smp) [ $# -ge 2 ] || usage "--smp needs an argument"; SMP=$2; shift 2 ;;
	--vcan) [ $# -ge 2 ] || usage "--vcan needs an argument"; VCANS="$VCANS $2"; shift 2 ;;
	--kvaser) [ $# -ge 2 ] || usage "--kvaser needs an argument"; KVASER=$2; shift 2 ;;
	-v) VERBOSE=1; shift ;;
	-k) KEEP=1; shift ;;
	--check) CHECK=1; BACKEND=auto; shift ;;
	-h|--help) sed -n '2,/^set -u/{/^set -u/d;s/^# \{0,1\}//;p}' "$0"; exit 0 ;;
	--) shift; break ;;
	-*) usage "unknown option $1 (see --help)" ;;
	*) break ;;
	esac
done
[ $# -gt 0 ] || [ "$CHECK" = 1 ] || usage "no command given (see --help)"
case "$BACKEND" in uml|qemu|auto) ;; *) usage "unknown backend '$BACKEND' (uml, qemu or auto)" ;; esac
case "$KERNEL" in 6.1|6.12) ;; *) usage "--kernel wants 6.1 or 6.12, not '$KERNEL'" ;; esac
case "$TIMEOUT" in ''|*[!0-9]*|0) usage "-t wants whole seconds > 0, not '$TIMEOUT'" ;; esac
case "$SMP" in ''|*[!0-9]*|0) usage "--smp wants a number > 0, not '$SMP'" ;; esac
case "$KVASER" in ''|*[!0-9]*) usage "--kvaser wants a number, not '$KVASER'" ;; esac
# only QEMU emulates CAN controllers: asking UML for them is a usage error, not a skip;
# the automatic choice takes QEMU for them
[ "$KVASER" -gt 0 ] && [ "$BACKEND" = uml ] && usage "--kvaser needs the qemu backend (-b qemu)"

# Already inside a guest (a test calling a test): just run it.
if [ -n "${RUVO_GUEST:-}" ]; then
	if [ $# -eq 1 ] && [ ! -f "$1" ]; then exec bash -c "$1"; fi
	if [ -f "$1" ] && [ ! -x "$1" ]; then exec bash "$@"; fi
	exec "$@"
fi

for c in timeout setpriv ip /usr/sbin/modprobe; do
	command -v "$c" > /dev/null || skip "'$c' not found"
done

# ---- which guest ------------------------------------------------------------------
# Debian's UML 6.1 dies at boot on hosts whose CPUs have AMX (its init gets
# SIGSEGV in put_fp_registers, status 134: it cannot hold their XSAVE
# state). Whether it boots is found out once, by booting it, and remembered
# under what decides it: host kernel, CPU flags and the UML binary (so a
# stand-in binary has an answer of its own). Only a guest that died before
# its init ran counts as "does not boot": later failures are not UML's.
UML=${RUVO_GUEST_UML:-$(command -v linux.uml || true)}
UML_WHY=
UML_ANSWER=
uml_probe() { # boots UML with a trivial command; prints "yes", "no" or "unknown" and a reason line
	local err rc
	err=$(RUVO_GUEST_PROBE=1 "$0" -b uml --kernel 6.1 -t 60 -m 256M -- true 2>&1 > /dev/null)
	rc=$?
	if [ "$rc" = 0 ]; then
		printf 'yes\nuser-mode Linux boots on this host\n'
	elif [ "$rc" = 125 ] && [[ $err =~ (^|$'\n')"run-in-guest: the guest died before its init ran (uml, status "([0-9]+)")" ]]; then
		printf 'no\nuser-mode Linux does not boot on this host (status %s at boot)\n' "${BASH_REMATCH[2]}"
	else # a set-up failure, a time-out, missing parts: it may work another time
		printf 'unknown\nuser-mode Linux did not start a command here (status %s)\n' "$rc"
	fi
}
uml_stored() { # FILE KEY: prints the answer stored in FILE if it is a clear one for KEY
	local a k why
	{ IFS= read -r a && IFS= read -r k && IFS= read -r why; } 2> /dev/null < "$1" || return 1
	case "$a" in yes|no) ;; *) return 1 ;; esac
	[ "$k" = "$2" ] && printf '%s\n%s\n' "$a" "$why"
}
uml_boots() { # true when UML boots here; UML_ANSWER is yes, no or unknown, UML_WHY says why (not)
	local key name d store= lock answer=
	read -r key < /proc/sys/kernel/osrelease
	key="$key $(realpath "$UML") $(stat -Lc '%s %Y' "$UML") $(grep -m1 '^flags' /proc/cpuinfo)"
	name=uml-boots.$(printf '%s' "$key" | sha256sum | cut -c1-16)
	local dirs=("$CACHE" "${XDG_CACHE_HOME:-${HOME:-/nonexistent}/.cache}/ruvo-guest")
	for d in "${dirs[@]}"; do
		answer=$(uml_stored "$d/$name" "$key") && break
	done
	if [ -z "$answer" ]; then
		for d in "${dirs[@]}"; do
			mkdir -p "$d" 2> /dev/null && [ -w "$d" ] && { store=$d; break; }
		done
	fi
	if [ -n "$store" ]; then
		# parallel runs (ctest -j): one boots UML, the others wait for its answer
		exec {lock}>> "$store/uml-boots.lock"
		flock -w 300 "$lock"
		if ! answer=$(uml_stored "$store/$name" "$key"); then
			answer=$(uml_probe {lock}>&-)
			# only a clear answer is kept (first line, the key, the reason)
			case "${answer%%$'\n'*}" in yes|no)
				printf '%s\n%s\n%s\n' "${answer%%$'\n'*}" "$key" "${answer#*$'\n'}" > "$store/$name.$$" &&
					mv "$store/$name.$$" "$store/$name" ;;
			esac
		fi
		exec {lock}>&-
	elif [ -z "$answer" ]; then
		answer=$(uml_probe)
	fi
	UML_ANSWER=${answer%%$'\n'*}
	UML_WHY=${answer#*$'\n'}
	UML_WHY=${UML_WHY%%$'\n'*}
	[ "$UML_ANSWER" = yes ]
}
ASKED=$BACKEND
if [ "$BACKEND" = auto ]; then
	if [ "$KERNEL" != 6.1 ]; then
		BACKEND=qemu why="kernel $KERNEL runs under QEMU only (user-mode Linux is 6.1)"
	elif [ "$KVASER" -gt 0 ]; then
		BACKEND=qemu why="emulated CAN controllers run under QEMU only"
	elif [ -z "$UML" ] || [ ! -x "$UML" ]; then
		BACKEND=qemu why="user-mode Linux is not installed"
	elif uml_boots; then
		BACKEND=uml why=$UML_WHY
	else
		BACKEND=qemu why=$UML_WHY
	fi
	echo "run-in-guest: using $BACKEND: $why" >&2
	[ "$CHECK" = 1 ] && exit 0
fi

case "$BACKEND" in
uml)
	[ "$KERNEL" = 6.1 ] || skip_why "user-mode Linux has kernel 6.1 only, not $KERNEL (use -b qemu)"
	[ -n "$UML" ] && [ -x "$UML" ] || skip "user-mode Linux kernel not installed"
	KVER=$("$UML" --version 2> /dev/null | head -n1)
	MODDIR=/usr/lib/uml/modules/$KVER
	CPUS=1
	;;
qemu)
	QEMU=${RUVO_GUEST_QEMU:-$(command -v qemu-system-x86_64 || true)}
	[ -n "$QEMU" ] && [ -x "$QEMU" ] || skip "qemu-system-x86_64 not installed"
	# 6.1 in the cache itself, other kernels in a directory of their own there
	KCACHE=$CACHE
	[ "$KERNEL" = 6.1 ] || KCACHE=$CACHE/$KERNEL
	VMLINUZ=$(ls "$KCACHE"/kernel/boot/vmlinuz-* 2> /dev/null | head -n1)
	[ -n "$VMLINUZ" ] && [ -f "$KCACHE/initrd.gz" ] || skip "no QEMU guest kernel $KERNEL in $KCACHE"
	KVER=${VMLINUZ##*/vmlinuz-}
	MODDIR=$KCACHE/kernel/lib/modules/$KVER
	# an uncompressed vmlinux (PVH entry) boots ~2.5 s faster under TCG
	[ -f "$KCACHE/kernel/boot/vmlinux-$KVER" ] && VMLINUZ=$KCACHE/kernel/boot/vmlinux-$KVER
	CPUS=$SMP
	;;
esac
[ -f "$MODDIR/modules.dep" ] || skip "guest kernel modules for '$KVER' missing in $MODDIR"
# only a UML known not to boot is a skip: any other failure shows in this run
if [ "$ASKED" = uml ] && [ -z "${RUVO_GUEST_PROBE:-}" ] && ! uml_boots; then
	[ "$UML_ANSWER" = no ] && skip_why "$UML_WHY"
	echo "run-in-guest: $UML_WHY; running the command all the same" >&2
fi

# run directories of runs that were killed (SIGKILL leaves no time to clean up)
for d in "${RUVO_GUEST_TMP:-/tmp}"/ruvo-guest.??????; do
	[ -O "$d" ] && [ -f "$d/owner" ] || continue
	read -r o < "$d/owner" && [ ! -d "/proc/$o" ] && rm -rf "$d"
done
RUN=$(mktemp -d "${RUVO_GUEST_TMP:-/tmp}/ruvo-guest.XXXXXX") || die "mktemp failed"
chmod 755 "$RUN"
echo $$ > "$RUN/owner"
VMPID=
TAILS=
UMID=ruvo-${RUN##*.}

# Every guest process carries the run directory in its command line (UML
# forks one host process per guest process and makes itself a session
# leader, so process groups do not catch them all); this finds them.
guest_pids() {
	local f p a
	for f in /proc/[0-9]*/cmdline; do
		p=${f#/proc/}; p=${p%/cmdline}
		[ "$p" = $$ ] && continue
		IFS= read -r -d '' a 2> /dev/null < "$f" || continue
		case "$a" in "$UML"|"$QEMU") ;; *) continue ;; esac
		tr '\0' ' ' 2> /dev/null < "$f" | grep -qF -- "RUVO_RUN=$RUN " && echo "$p"
	done
}
kill_guest_pids() {
	local p
	for _ in 1 2 3; do
		p=$(guest_pids)
		[ -n "$p" ] || return 0
		kill -KILL $p 2> /dev/null
		sleep 0.1
	done
}
stop_guest() {
	if [ -n "$VMPID" ] && kill -0 "$VMPID" 2> /dev/null; then
		kill -KILL "$VMPID" 2> /dev/null
		wait "$VMPID" 2> /dev/null
	fi
	VMPID=
	kill_guest_pids
	[ -n "$TAILS" ] && kill $TAILS 2> /dev/null
	TAILS=
}
cleanup() {
	stop_guest
	if [ "$KEEP" = 1 ]; then echo "run-in-guest: run directory kept: $RUN" >&2; else rm -rf "$RUN"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# ---- what to run, for guest-init.sh ------------------------------------------------
printf '%s\0' "$@" > "$RUN/argv"
pwd -P > "$RUN/cwd" 2> /dev/null || echo / > "$RUN/cwd"
env -0 > "$RUN/env"
: > "$RUN/stdout"
: > "$RUN/stderr"
mkdir -p "$RUN/tmp" "$RUN/modroot/lib/modules"
chmod 1777 "$RUN/tmp"
ln -s "$MODDIR" "$RUN/modroot/lib/modules/$KVER"
# devtmpfs has no /dev/fd and friends (bash's <(...) needs /dev/fd)
mkdir "$RUN/devlinks"
ln -s /proc/self/fd "$RUN/devlinks/fd"
ln -s /proc/self/fd/0 "$RUN/devlinks/stdin"
ln -s /proc/self/fd/1 "$RUN/devlinks/stdout"
ln -s /proc/self/fd/2 "$RUN/devlinks/stderr"
# the guest's modules are not in /lib/modules: point modprobe at them
printf '#!/bin/sh\nexec /usr/sbin/modprobe -d %q "$@"\n' "$RUN/modroot" > "$RUN/modprobe"
chmod 755 "$RUN/modprobe"
printf 'GUEST_BACKEND=%q\nGUEST_VCANS=%q\nGUEST_CPUS=%q\n' "$BACKEND" "$VCANS" "$CPUS" > "$RUN/params"
printf 'GUEST_KVASER=%q\n' "$KVASER" >> "$RUN/params"
# /run is a tmpfs hiding the host's sockets and pid files
cat > "$RUN/fstab" << 'EOF'
sysfs    /sys     sysfs    defaults 0 0
devtmpfs /dev     devtmpfs defaults 0 0
devpts   /dev/pts devpts   gid=5,mode=620,ptmxmode=666,X-mount.mkdir 0 0
tmpfs    /dev/shm tmpfs    mode=1777,X-mount.mkdir 0 0
tmpfs    /run     tmpfs    mode=755 0 0
EOF
# TMPDIR is guest-local, so FIFOs and sockets work there on 9p too
[ "$BACKEND" = uml ] && printf 'tmpfs %s tmpfs mode=1777 0 0\n' "$RUN/tmp" >> "$RUN/fstab"

# ---- boot ------------------------------------------------------------------------
if [ "$BACKEND" = uml ]; then
	vm=("$UML" mem="$MEM" rootfstype=hostfs rootflags=/ rw init="$HERE/guest-init.sh" "RUVO_RUN=$RUN"
		umid="$UMID" uml_dir="$RUN" con=null con0=null,fd:1 ssl=null pty.legacy_count=0)
	out=$RUN/console.log
else
	sm=passthrough
	[ "$(id -u)" = 0 ] || sm=none
	# / is shared with cache=loose (fast); the run directory gets an uncached
	# share of its own so output and the exit code reach the host at once
	printf 'mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 ruvorun %q\n' "$RUN" > "$RUN/mounts"
	printf 'mount -t tmpfs -o mode=1777 tmpfs %q\n' "$RUN/tmp" >> "$RUN/mounts"
	vm=("$QEMU" -accel tcg,thread=multi -cpu max -smp "$SMP" -m "$MEM"
		-display none -monitor none -serial "file:$RUN/console.log" -nic none -no-reboot
		-kernel "$VMLINUZ" -initrd "$KCACHE/initrd.gz"
		-append "console=ttyS0 quiet panic=-1 ruvo.init=$HERE/guest-init.sh ruvo.root=rw ruvo.9p=msize=262144,cache=loose RUVO_RUN=$RUN"
		-virtfs "local,path=/,mount_tag=hostroot,security_model=$sm,multidevs=remap"
		-virtfs "local,path=$RUN,mount_tag=ruvorun,security_model=$sm,multidevs=remap")
	if [ "$KVASER" -gt 0 ]; then
		vm+=(-object can-bus,id=canbus0)
		for ((k = 0; k < KVASER; k++)); do vm+=(-device kvaser_pci,canbus=canbus0); done
	fi
	out=$RUN/vm.log
fi
# If this script dies without running its trap (SIGKILL, e.g. from ctest's
# time-out), PR_SET_PDEATHSIG takes the guest down with it. As root, the
# guest also gets a PID namespace of its own: when its first process dies,
# the kernel kills every process in it, including UML's session leaders.
wrap=(setpriv --pdeathsig KILL --)
pidns=0
if [ "$(id -u)" = 0 ] && unshare --pid --fork --kill-child true 2> /dev/null; then
	wrap+=(unshare --pid --fork --kill-child --)
	pidns=1
fi
console_tail() {
	grep -av '^epollctl add err' "$RUN/console.log" 2> /dev/null | tr -d '\r' | tail -n "$1" >&2
	[ -s "$RUN/vm.log" ] && tail -n 20 "$RUN/vm.log" >&2
}
# Under software emulation a QEMU guest now and then dies in the kernel's own
# start-up (seen with 6.12: an oops in an initcall while the kernel patches
# its code). Booting once more is safe while init has not marked the
# command's start in the run directory; a second such death is reported as
# the guest failure it is. The output tails start where the last boot's ended.
boots=0
while :; do
	outoff=$(($(stat -c %s "$RUN/stdout") + 1))
	erroff=$(($(stat -c %s "$RUN/stderr") + 1))
	boots=$((boots + 1))
	left=$TIMEOUT
	[ "$boots" = 1 ] || left=$((TIMEOUT - elapsed))
	t0=$(date +%s%N)
	# (a second boot must not hold the watchdog's pipe, which the first made)
	( [ -z "${WD:-}" ] || exec {WD}>&-
	  exec "${wrap[@]}" timeout -k 3 "$left" setpriv --pdeathsig KILL -- "${vm[@]}" ) >> "$out" 2>&1 < /dev/null &
	VMPID=$!
	setpriv --pdeathsig KILL -- tail -q -c +"$outoff" -s 0.1 --pid="$VMPID" -f "$RUN/stdout" &
	TAILS=$!
	setpriv --pdeathsig KILL -- tail -q -c +"$erroff" -s 0.1 --pid="$VMPID" -f "$RUN/stderr" >&2 &
	TAILS="$TAILS $!"
	# Without root (a user namespace would show root's files as nobody's in the
	# guest and break its setuid programs), a watchdog waits for the end of a
	# pipe that only this script holds (children started before it) and then
	# kills what is left.
	if [ "$pidns" = 0 ] && [ -z "${WD:-}" ]; then
		exec {WD}> >(
			exec > /dev/null 2>&1
			trap '' INT TERM HUP
			read -r _
			kill_guest_pids
			[ "$KEEP" = 1 ] || rm -rf "$RUN"
		)
	fi
	wait "$VMPID"
	vmrc=$?
	VMPID=
	t1=$(date +%s%N)
	kill_guest_pids   # UML's helpers, after a time-out
	wait $TAILS 2> /dev/null
	TAILS=
	elapsed=$(((t1 - t0) / 1000000000))
	if [ "$BACKEND" = qemu ] && [ "$boots" = 1 ] && [ ! -s "$RUN/exitcode" ] && [ "$vmrc" != 124 ] &&
		[ "$elapsed" -lt $((TIMEOUT - 10)) ] && [ ! -e "$RUN/command-started" ]; then
		echo "run-in-guest: the guest died before the command started (qemu, status $vmrc); booting it once more; its console ended:" >&2
		console_tail 6
		[ -f "$RUN/console.log" ] && mv "$RUN/console.log" "$RUN/console.first.log"
		rm -f "$RUN/init-started"
		continue
	fi
	break
done

if [ "$VERBOSE" = 1 ]; then
	echo "---- run-in-guest: guest console ($BACKEND) ----" >&2
	console_tail 10000
	awk -v a="$t0" -v b="$t1" 'BEGIN { printf "run-in-guest: wall time %.2fs\n", (b - a) / 1e9 }' >&2
fi
if [ "$vmrc" = 124 ] || { [ "$vmrc" = 137 ] && [ "$elapsed" -ge "$TIMEOUT" ]; }; then
	echo "run-in-guest: TIMEOUT after ${TIMEOUT}s ($BACKEND); last console lines:" >&2
	console_tail 20
	exit 124
fi
# uml_probe takes this line for "does not boot"
if [ ! -s "$RUN/exitcode" ] && [ ! -e "$RUN/init-started" ] && [ "$vmrc" != 0 ]; then
	echo "run-in-guest: the guest died before its init ran ($BACKEND, status $vmrc); last console lines:" >&2
	console_tail 30
	exit 125
fi
if [ ! -s "$RUN/exitcode" ]; then
	echo "run-in-guest: guest ended without an exit code ($BACKEND, status $vmrc); last console lines:" >&2
	console_tail 30
	exit 125
fi
read -r rc < "$RUN/exitcode"
exit "$rc"

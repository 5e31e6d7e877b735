#!/bin/bash
# PID 1 of the test guest (user-mode Linux, or QEMU after its stage-1
# initramfs). The runner passes its run directory as RUVO_RUN on the kernel
# command line; the kernel hands such parameters to init as environment.
# Every process start costs ~45 ms in the guest: keep external commands few.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
RUN=${RUVO_RUN:?}
unset RUVO_RUN
# first of all: tells the runner this init ran (a guest that dies before
# is one that does not boot here); a file's creation reaches the host at once
: > "$RUN/init-started"
fail() {
	echo "ruvo-guest: $*" >> "$RUN/stderr"
	echo 125 > "$RUN/exitcode"
	sync
	# without /proc there is no power-off: init's exit ends the guest (panic)
	echo o 2> /dev/null > /proc/sysrq-trigger && sleep 10
	exit 1
}
say() { local up _; read -r up _ < /proc/uptime; echo "ruvo-guest: $*, uptime ${up}s" > /dev/console; }

mount -t proc proc /proc || fail "mount /proc failed"
say "init started"
. "$RUN/params" || fail "reading $RUN/params failed"
mount -a -T "$RUN/fstab" || fail "mounting guest file systems failed"
cp -a "$RUN/devlinks/." /dev/ || fail "creating /dev/fd, /dev/stdin, ... failed"
[ -f "$RUN/mounts" ] && { . "$RUN/mounts" || fail "mounting the run directory failed"; }
# the kernel's module auto-loader (slcan, can-bcm, ...) uses the same module tree
echo "$RUN/modprobe" > /proc/sys/kernel/modprobe
/usr/sbin/modprobe -d "$RUN/modroot" -a can can-raw can-dev vcan >> "$RUN/stderr" 2>&1 ||
	fail "loading the CAN modules failed"
if [ "${GUEST_KVASER:-0}" -gt 0 ]; then
	/usr/sbin/modprobe -d "$RUN/modroot" kvaser_pci >> "$RUN/stderr" 2>&1 || fail "loading kvaser_pci failed"
fi
echo "ruvo-$GUEST_BACKEND" > /proc/sys/kernel/hostname
printf 'link set lo up\n' > "$RUN/ip.batch"
for v in $GUEST_VCANS; do printf 'link add dev %s mtu 72 up type vcan\n' "$v" >> "$RUN/ip.batch"; done
ip -batch "$RUN/ip.batch" >> "$RUN/stderr" 2>&1 || fail "setting up links failed"

# the caller's environment and working directory
while IFS= read -r -d '' kv; do
	case "${kv%%=*}" in PWD|OLDPWD|SHLVL|_|''|*[!A-Za-z0-9_]*) continue ;; esac
	export "$kv" 2>/dev/null
done < "$RUN/env"
read -r RUVO_GUEST_KERNEL < /proc/sys/kernel/osrelease
export RUVO_GUEST=$GUEST_BACKEND RUVO_GUEST_KERNEL RUVO_GUEST_RUN=$RUN RUVO_GUEST_CPUS=$GUEST_CPUS
export TMPDIR=$RUN/tmp
mapfile -d '' -t ARGV < "$RUN/argv"
IFS= read -r cwd < "$RUN/cwd"
cd "$cwd" 2>/dev/null || cd /
say "running command"
# from here a guest that dies must not be booted again (the console lags)
: > "$RUN/command-started"
if [ ${#ARGV[@]} -eq 1 ] && [ ! -f "${ARGV[0]}" ]; then
	bash -c "${ARGV[0]}" >> "$RUN/stdout" 2>> "$RUN/stderr" < /dev/null
elif [ -f "${ARGV[0]}" ] && [ ! -x "${ARGV[0]}" ]; then
	bash "${ARGV[@]}" >> "$RUN/stdout" 2>> "$RUN/stderr" < /dev/null
else
	"${ARGV[@]}" >> "$RUN/stdout" 2>> "$RUN/stderr" < /dev/null
fi
echo $? > "$RUN/exitcode"   # read by the host only after power-off
say "command done"
sync
echo o > /proc/sysrq-trigger
sleep 10

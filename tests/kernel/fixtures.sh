# fixtures.sh - kernel fixtures for test scripts running inside the test
# guest; source it:  . "$RUVO_KERNEL_FIXTURES"
# Every process start costs ~45 ms in the guest, so these use shell builtins
# where they can and one `ip` call per vcan_add.
#
#   vcan_add LINK...          vcan links; LINK is NAME[:MTU[:up|down]], MTU 16
#                             (classic CAN) or 72 (CAN FD), default 72 and up:
#                             vcan_add vcan0 vcan1:16 vcan2:72:down
#   slcan_add NAME            a link NAME of kind "can" (down) made by the slcan
#                             line discipline on a pseudo-terminal, whose
#                             terminal side a helper process keeps; files in
#                             $(slcan_dir NAME): in (FIFO), out, pid
#   slcan_inject NAME TEXT    send TEXT (printf %b escapes, e.g. 'sw100090\r',
#                             'e1a\r') from the terminal side into the kernel
#   slcan_output NAME         print what the kernel wrote to the terminal
#   slcan_wait NAME TEXT [S]  wait up to S seconds (default 30) until the kernel
#                             has written TEXT (printf %b) to the terminal
#   slcan_del NAME            end the helper; the link goes away
#   kvaser_links              names of the links of the emulated SJA1000
#                             controllers (driver kvaser_pci), in device order,
#                             one per line (runner option --kvaser N)
#   run_unprivileged CMD...   run CMD as nobody, without CAP_NET_ADMIN
#   ruvo_sleep SECS           sleep without starting a process
# The slcan link takes netlink bit-timing only for the rates of slcan's fixed
# list (10000 20000 50000 100000 125000 250000 500000 800000 1000000).

# state lives in TMPDIR: a tmpfs in the guest (FIFOs do not work over 9p)
_ruvo_fx=${TMPDIR:-/tmp}

vcan_add() {
	local link name mtu state batch=
	for link in "$@"; do
		IFS=: read -r name mtu state <<< "$link"
		case "${mtu:=72}" in 16|72) ;; *) echo "vcan_add: $name: MTU must be 16 or 72, not $mtu" >&2; return 2 ;; esac
		case "${state:=up}" in up|down) ;; *) echo "vcan_add: $name: state must be up or down, not $state" >&2; return 2 ;; esac
		[ "$state" = up ] || state=
		batch+="link add dev $name mtu $mtu $state type vcan"$'\n'
	done
	[ -n "$batch" ] || return 0
	ip -batch - <<< "$batch"
}

slcan_dir() { echo "$_ruvo_fx/slcan.$1"; }

slcan_add() {
	local name=${1:?slcan_add: link name missing} dir=$_ruvo_fx/slcan.$1 got
	: "${RUVO_SLCAN_PTY:?slcan_add: RUVO_SLCAN_PTY (the ruvo-slcan-pty helper) not set}"
	"$RUVO_SLCAN_PTY" -n "$name" "$dir" > "$_ruvo_fx/slcan.$name.name" || return 1
	IFS= read -r got < "$_ruvo_fx/slcan.$name.name"
	[ "$got" = "$name" ] || { echo "slcan_add: helper made '$got', not '$name'" >&2; return 1; }
}

slcan_inject() {
	local dir=$_ruvo_fx/slcan.$1
	[ -p "$dir/in" ] || { echo "slcan_inject: no slcan link $1" >&2; return 1; }
	printf '%b' "$2" > "$dir/in"
}

slcan_output() {
	local data=
	IFS= read -r -d '' data < "$_ruvo_fx/slcan.$1/out"
	printf '%s' "$data"
}

slcan_wait() {
	local file=$_ruvo_fx/slcan.$1/out want data i n
	printf -v want '%b' "$2"
	n=$(((${3:-30} * 1000 + 19) / 20))
	for ((i = 0; i < n; i++)); do
		data=
		IFS= read -r -d '' data < "$file"
		case "$data" in *"$want"*) return 0 ;; esac
		ruvo_sleep 0.02
	done
	echo "slcan_wait: $1: '$2' not written within ${3:-30}s; got: '$(printf '%s' "$data" | tr '\r' '|')'" >&2
	return 1
}

slcan_del() {
	local dir=$_ruvo_fx/slcan.$1 pid i
	IFS= read -r pid < "$dir/pid" 2> /dev/null || return 0
	kill "$pid" 2> /dev/null
	for ((i = 0; i < 150; i++)); do
		[ -e "/sys/class/net/$1" ] || [ -e "/proc/$pid" ] || return 0
		ruvo_sleep 0.02
	done
	echo "slcan_del: $1 still there" >&2
	return 1
}

kvaser_links() {
	local net
	# each PCI device of the driver holds its link under net/; the glob sorts by
	# PCI address, which is the order of the -device arguments
	for net in /sys/bus/pci/drivers/kvaser_pci/*/net/*; do
		[ -e "$net" ] && echo "${net##*/}"
	done
	return 0
}

run_unprivileged() {
	setpriv --reuid=65534 --regid=65534 --clear-groups "$@"
}

# read -t on a pipe nobody writes to: a sleep without a process start
ruvo_sleep() {
	[ -n "${_ruvo_sleep_fd:-}" ] || exec {_ruvo_sleep_fd}<> <(:)
	read -r -t "$1" -u "$_ruvo_sleep_fd" _ || :
}

# apt_get ARGS... - apt-get that waits for another apt or dpkg run (unattended-
# upgrades, a second set-up) instead of failing on its locks. apt waits for
# dpkg's lock itself, not for the lists or archives lock: retried on those.
# Sourced by scripts/deps.sh and tests/kernel/setup.sh.
apt_get() {
	local i rc err
	for ((i = 0; ; i++)); do
		rc=0
		{ err=$(apt-get -o DPkg::Lock::Timeout=600 "$@" 2>&1 >&3); } 3>&1 || rc=$?
		{ [ "$rc" = 0 ] || [ "$i" -ge 120 ] || ! grep -q 'Could not get lock' <<< "$err"; } && break
		sleep 5
	done
	[ -z "$err" ] || printf '%s\n' "$err" >&2
	return "$rc"
}

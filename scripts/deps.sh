#!/bin/bash
# Installs the build and test dependencies from Debian's packages (idempotent).
set -euo pipefail
pkgs="build-essential cmake ninja-build pkg-config libcli11-dev libspdlog-dev libfmt-dev
      libgtest-dev libgmock-dev libbenchmark-dev clang-14 libclang-rt-14-dev time python3"
# Another apt or dpkg run (unattended-upgrades, a second set-up) may hold
# their locks for minutes: wait for them instead of failing. apt waits for
# dpkg's lock itself, not for the lists or archives lock: retry on those.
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
missing=
for p in $pkgs; do
	dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed' || missing="$missing $p"
done
if [ -n "$missing" ]; then
	[ "$(id -u)" = 0 ] || { echo "deps.sh: missing packages:$missing (run as root)" >&2; exit 1; }
	export DEBIAN_FRONTEND=noninteractive
	apt_get update -qq
	apt_get install -y -qq --no-install-recommends $missing >/dev/null
fi

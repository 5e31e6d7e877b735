#!/bin/bash
# Installs the build and test dependencies from Debian's packages (idempotent).
set -euo pipefail
pkgs="build-essential cmake ninja-build pkg-config libcli11-dev libspdlog-dev libfmt-dev
      libgtest-dev libgmock-dev libbenchmark-dev clang-14 libclang-rt-14-dev time python3"
. "$(dirname "$0")/apt_get.sh"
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

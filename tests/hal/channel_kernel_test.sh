#!/bin/bash
# Links for the channel's kernel tests, then the test binary: once as root,
# once without CAP_NET_ADMIN for the cases that need that.
set -u
. "$RUVO_KERNEL_FIXTURES"
bin=${1:?test binary}
shift
vcan_add vcan0 vcan16:16 vcandown:72:down vcandown16:16:down vcanlink vcanflood || exit 1
slcan_add slc0 || exit 1
"$bin" --gtest_filter='-Unprivileged.*' "$@"
privileged=$?
# The unprivileged cases expect slc0 up, as the privileged run leaves it.
run_unprivileged "$bin" --gtest_filter='Unprivileged.*' "$@"
unprivileged=$?
slcan_del slc0
[ "$privileged" -eq 0 ] && [ "$unprivileged" -eq 0 ]

#pragma once

namespace ruvo {

// Raises the soft RLIMIT_NOFILE to the hard limit, once per process; later and
// concurrent calls wait for the first. Failures are silent and not retried.
void raiseOpenFileLimit();

// The body raiseOpenFileLimit runs once; logs "open file limit raised from {} to {}"
// only when the soft limit was actually raised.
void applyOpenFileLimit();

}  // namespace ruvo

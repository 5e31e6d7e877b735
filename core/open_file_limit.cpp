/*
 * Raises the soft open-file limit to the hard limit with getrlimit and setrlimit;
 * raiseOpenFileLimit runs this once per process through call_once.
 */
#include "core/open_file_limit.h"

#include <sys/resource.h>

#include <cstdint>
#include <mutex>

#include "core/logger.h"

namespace ruvo {

void raiseOpenFileLimit() {
    static std::once_flag once;
    std::call_once(once, applyOpenFileLimit);
}

void applyOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const rlim_t oldLimit = limit.rlim_cur;
    // Already at the hard limit, so nothing changes and nothing is logged.
    if (limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    logger()->info("open file limit raised from {} to {}", static_cast<std::uint64_t>(oldLimit),
                   static_cast<std::uint64_t>(limit.rlim_cur));
}

}  // namespace ruvo

/*
 * Hands out one process-wide logger: makeLogger reuses a registered "ruvo" logger or creates one,
 * and logger() caches it in a function-local static.
 */
#include "core/logger.h"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace ruvo {

std::shared_ptr<spdlog::logger> makeLogger() {
    if (auto existing = spdlog::get("ruvo")) return existing;
    return spdlog::stderr_color_mt("ruvo", spdlog::color_mode::automatic);
}

spdlog::logger* logger() {
    static const std::shared_ptr<spdlog::logger> handle = makeLogger();
    return handle.get();
}

}  // namespace ruvo

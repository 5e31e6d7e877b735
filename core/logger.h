#pragma once

#include <memory>

#include <spdlog/logger.h>

namespace ruvo {

// The process-wide logger "ruvo" on stderr. Never null; valid until exit.
spdlog::logger* logger();

// Finds "ruvo" in spdlog's registry or creates it as a colour logger on stderr.
std::shared_ptr<spdlog::logger> makeLogger();

}  // namespace ruvo

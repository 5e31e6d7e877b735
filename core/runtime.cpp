/*
 * Thin wrappers over the C library and std::filesystem for local time, the running executable's
 * path, the configuration directory and setting environment variables.
 */
#include "core/runtime.h"

#include <cstdlib>
#include <system_error>

namespace ruvo {

std::tm localTime(std::time_t t) {
    std::tm result{};
    localtime_r(&t, &result);
    return result;
}

std::filesystem::path executablePath() {
    std::error_code error;
    auto target = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    return target;
}

std::filesystem::path configDir() {
    // An empty variable counts as unset, so XDG_CONFIG_HOME="" falls back to $HOME/.config.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) return xdg;
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path{home} / ".config";
    return {};
}

int setEnv(const char* name, const char* value) { return setenv(name, value, 1); }

}  // namespace ruvo

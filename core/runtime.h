#pragma once

#include <ctime>
#include <filesystem>

namespace ruvo {

// Broken-down local time of t (reentrant). A time that cannot be converted gives
// whatever the conversion left in an all-zero record.
std::tm localTime(std::time_t t);

// Target of /proc/self/exe; empty when it cannot be read.
std::filesystem::path executablePath();

// $XDG_CONFIG_HOME as given, else $HOME/.config, else empty. Touches no files.
std::filesystem::path configDir();

// setenv(name, value, 1): 0, or -1 with errno set.
int setEnv(const char* name, const char* value);

}  // namespace ruvo

/*
 * Thin wrappers over stat, fopen, fflush and fsync that report failure through their return value,
 * so callers can tell a missing file from an empty one.
 */
#include "core/file_util.h"

#include <sys/stat.h>
#include <unistd.h>

namespace ruvo {

std::pair<std::uint64_t, bool> fileSize(const std::filesystem::path& path) {
    struct stat status{};
    if (::stat(path.c_str(), &status) != 0) return {0, false};
    return {static_cast<std::uint64_t>(status.st_size), true};
}

std::FILE* openFile(const std::filesystem::path& path, const char* mode) { return std::fopen(path.c_str(), mode); }

bool flushAndSync(std::FILE* stream) {
    if (std::fflush(stream) != 0) return false;
    return ::fsync(fileno(stream)) == 0;
}

}  // namespace ruvo

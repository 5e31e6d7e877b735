#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <utility>

namespace ruvo {

// Size of whatever stat finds at path (links followed): (size, true), or (0, false)
// when stat fails, so a missing file differs from an empty one.
std::pair<std::uint64_t, bool> fileSize(const std::filesystem::path& path);

// fopen with the mode passed through; the caller owns and closes the stream.
// Null with errno set on failure.
std::FILE* openFile(const std::filesystem::path& path, const char* mode);

// fflush, then fsync of the stream's descriptor; true only when both succeed.
// The stream stays open.
bool flushAndSync(std::FILE* stream);

}  // namespace ruvo

#pragma once

#include <cstddef>
#include <filesystem>

#include "core/result.h"

namespace ruvo {

// Read-only, shared mapping of a whole file, owned by exactly one object.
// Either it holds a live mapping (data() not null, size() above 0) or it is empty.
class MappedFile {
public:
    // Maps the file at path; the descriptor is closed before this returns.
    static Result<MappedFile> open(const std::filesystem::path& path);

    MappedFile() = default;
    ~MappedFile() { reset(); }

    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // Unmaps and leaves the object empty; does nothing when already empty.
    void reset() noexcept;

    const std::byte* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }

private:
    MappedFile(const std::byte* data, std::size_t size) noexcept : data_(data), size_(size) {}

    const std::byte* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace ruvo

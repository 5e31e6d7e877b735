/*
 * Maps a whole file read-only through open, fstat and mmap, and turns each failure into an Error.
 * The move operations pass the single mapping from owner to owner and leave the source empty, so
 * only one reset ever unmaps it.
 */
#include "core/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ruvo {

Result<MappedFile> MappedFile::open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int errnum = errno;
        // Only a missing file is NotFound; EACCES and the rest stay I/O errors.
        const ErrorCode code = errnum == ENOENT ? ErrorCode::NotFound : ErrorCode::IoError;
        return Error{code, "cannot open " + path.string(), errnum};
    }

    struct stat status{};
    // A failed fstat and a zero-length file both give InvalidArgument, since mmap refuses a length
    // of 0; the descriptor is closed before returning.
    if (::fstat(fd, &status) != 0 || status.st_size <= 0) {
        ::close(fd);
        return Error{ErrorCode::InvalidArgument, path.string() + " is empty", 0};
    }

    const auto size = static_cast<std::size_t>(status.st_size);
    void* address = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    // errno is saved here because the close below may overwrite it.
    const int mapErrno = errno;
    // The mapping keeps its own reference to the file.
    ::close(fd);
    if (address == MAP_FAILED) return systemError(ErrorCode::IoError, mapErrno, "cannot map " + path.string());
    return MappedFile{static_cast<const std::byte*>(address), size};
}

MappedFile::MappedFile(MappedFile&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    // Self-move returns early; otherwise reset would unmap the very mapping it is about to take
    // over.
    if (&other == this) return *this;
    reset();
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.size_ = 0;
    return *this;
}

void MappedFile::reset() noexcept {
    if (data_) ::munmap(const_cast<std::byte*>(data_), size_);
    data_ = nullptr;
    size_ = 0;
}

}  // namespace ruvo

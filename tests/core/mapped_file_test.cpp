/*
 * Tests MappedFile::open and the object it returns. The object maps a whole file shared with it,
 * can be emptied by reset or a move, and reports failures as an ErrorCode, an errno value and a
 * message naming the path. Helpers write files, read the bytes back through data() and size(), and
 * count a path's entries in /proc/self/maps. With these, each test checks that open keeps no
 * descriptor and that reset, destruction and move assignment leave exactly the expected mappings.
 * One case drops privileges in a forked child to reach EACCES and skips where file modes are not
 * enforced.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "core/mapped_file.h"
#include "tests/core/child_process.h"

namespace ruvo {
namespace {

using test::openDescriptorCount;
using test::TempDir;

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out{path, std::ios::binary};
    out << bytes;
}

// Mappings of path that /proc/self/maps lists.
int mappingCount(const std::filesystem::path& path) {
    // The match is by substring. Given a directory, it therefore counts mappings of every file
    // beneath it, which the failure test relies on.
    std::ifstream maps{"/proc/self/maps"};
    int count = 0;
    for (std::string line; std::getline(maps, line);)
        if (line.find(path.string()) != std::string::npos) ++count;
    return count;
}

std::string bytesOf(const MappedFile& file) {
    return std::string(reinterpret_cast<const char*>(file.data()), file.size());
}

std::string patternBytes(std::size_t size) {
    std::string bytes(size, '\0');
    // The i / 256 term shifts each 256-byte block, so blocks differ from one another. For example,
    // byte 256 becomes 1, not 0. A wrong page offset would then show as a mismatch, and byte 0 is
    // a NUL.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 256);
    return bytes;
}

TEST(MappedFile, MapsTheWholeFileSharedAndUnmapsOnReset) {
    const TempDir dir;
    const auto path = dir / "data";
    // 10000 bytes covers three 4096-byte pages, the last one partly.
    const std::string bytes = patternBytes(10000);  // spans pages, holds NUL bytes
    writeFile(path, bytes);

    const int descriptorsBefore = openDescriptorCount();
    auto result = MappedFile::open(path);
    ASSERT_TRUE(result.ok()) << errorText(result.error());
    // The descriptor count is unchanged, so open must close its file once the mapping exists.
    EXPECT_EQ(openDescriptorCount(), descriptorsBefore);  // only the mapping is kept
    MappedFile& file = result.value();
    ASSERT_NE(file.data(), nullptr);
    ASSERT_EQ(file.size(), bytes.size());
    EXPECT_EQ(bytesOf(file), bytes);
    EXPECT_EQ(mappingCount(path), 1);

    // Shared with the file: a later write shows through.
    {
        // Writing in place through a separate stream changes the mapped bytes. This holds only
        // because the mapping is shared with the file, not a private copy.
        std::fstream out{path, std::ios::binary | std::ios::in | std::ios::out};
        out << "HELLO";
    }
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.data()), 5), "HELLO");

    file.reset();
    // After reset, the object is empty and /proc/self/maps no longer lists the file.
    EXPECT_EQ(file.data(), nullptr);
    EXPECT_EQ(file.size(), 0u);
    EXPECT_EQ(mappingCount(path), 0);
    file.reset();  // a second reset does nothing
    EXPECT_EQ(file.data(), nullptr);
}

TEST(MappedFile, FailuresNameThePathAndLeaveNothingOpenOrMapped) {
    const TempDir dir;
    writeFile(dir / "empty", "");
    const std::string missing = (dir / "missing").string();
    const std::string empty = (dir / "empty").string();
    const std::string directory = dir.path().string();

    const int descriptorsBefore = openDescriptorCount();

    struct Case {
        std::string path;
        ErrorCode code;
        std::string message;
        int osError;
    };
    // /proc/self/status is readable but reports size 0, so emptiness is judged by the reported
    // size, not by reading. ENOTDIR becomes IoError, because only ENOENT has the NotFound code.
    const Case cases[] = {
        {missing, ErrorCode::NotFound, "cannot open " + missing, ENOENT},
        {empty, ErrorCode::InvalidArgument, empty + " is empty", 0},
        {"/proc/self/status", ErrorCode::InvalidArgument, "/proc/self/status is empty", 0},    // size 0 yet readable
        {empty + "/below", ErrorCode::IoError, "cannot open " + empty + "/below", ENOTDIR},  // not NotFound
    };
    for (const auto& c : cases) {
        auto result = MappedFile::open(c.path);
        ASSERT_FALSE(result.ok()) << c.path;
        EXPECT_EQ(result.error().code, c.code) << c.path;
        EXPECT_EQ(result.error().message, c.message);
        EXPECT_EQ(result.error().osError, c.osError) << c.path;
    }

    // A directory opens, then fails as empty or, with a size, at the mapping.
    auto result = MappedFile::open(dir.path());
    // A directory's reported size depends on the filesystem. A zero size fails as empty, and a
    // non-zero size reaches mmap, which fails with ENODEV. Either outcome passes.
    ASSERT_FALSE(result.ok());
    const Error& error = result.error();
    if (error.code == ErrorCode::InvalidArgument) {
        EXPECT_EQ(error.message, directory + " is empty");
        EXPECT_EQ(error.osError, 0);
    } else {
        EXPECT_EQ(error.code, ErrorCode::IoError);
        EXPECT_EQ(error.osError, ENODEV);
        EXPECT_EQ(error.message, "cannot map " + directory + ": " + std::strerror(ENODEV));
    }

    // After every failure, no descriptor or mapping from the temporary directory may remain.
    EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
    EXPECT_EQ(mappingCount(dir.path()), 0);
}

TEST(MappedFile, UnreadableFileIsAnIoErrorWithEacces) {
    const TempDir dir;
    const auto path = dir / "secret";
    writeFile(path, "not for you");
    ::chmod(dir.path().c_str(), 0755);  // searchable by the unprivileged child
    ::chmod(path.c_str(), 0000);

    // Exit code 77 marks a run where the child cannot drop root or file modes are not enforced,
    // and the parent turns it into a skip.
    constexpr int cannotDrop = 77;
    const auto outcome = test::runInChild([&path] {
        if (::geteuid() == 0) {
            constexpr uid_t nobody = 65534;
            if (::setresgid(nobody, nobody, nobody) != 0 || ::setresuid(nobody, nobody, nobody) != 0)
                return cannotDrop;
        }
        // access must fail after the drop. Otherwise the process still bypasses modes and EACCES
        // could never occur.
        if (::access(path.c_str(), R_OK) == 0) return cannotDrop;  // still overrides file modes
        const int descriptorsBefore = openDescriptorCount();
        auto result = MappedFile::open(path);
        if (result.ok()) return 1;
        std::ostringstream report;
        // The child writes the numeric code, osError, whether the descriptor count held (1) and
        // the message. In the expected text, 3 is IoError's enum value and 13 is EACCES.
        report << static_cast<int>(result.error().code) << ' ' << result.error().osError << ' '
               << (openDescriptorCount() == descriptorsBefore) << ' ' << result.error().message;
        test::writeStderr(report.str());
        return 0;
    });
    if (outcome.exitCode == cannotDrop)
        GTEST_SKIP() << "cannot run without CAP_DAC_OVERRIDE here (setresuid to 65534 failed or files stay readable)";
    ASSERT_EQ(outcome.exitCode, 0) << outcome.stderrText;
    // IoError, not PermissionDenied: only a missing file has a code of its own.
    EXPECT_EQ(outcome.stderrText, "3 13 1 cannot open " + path.string());
}

TEST(MappedFile, MovesHandTheMappingOverExactlyOnce) {
    const TempDir dir;
    const auto pathA = dir / "a";
    const auto pathB = dir / "b";
    writeFile(pathA, patternBytes(5000));
    writeFile(pathB, "second file");

    auto openedA = MappedFile::open(pathA);
    auto openedB = MappedFile::open(pathB);
    ASSERT_TRUE(openedA.ok());
    ASSERT_TRUE(openedB.ok());

    // Move construction: the source is empty and its destruction unmaps nothing.
    MappedFile target;
    {
        // Moves the MappedFile out of the result, so openedA no longer owns the mapping.
        MappedFile source = std::move(openedA).value();
        const std::byte* address = source.data();
        MappedFile moved{std::move(source)};
        EXPECT_EQ(source.data(), nullptr);
        EXPECT_EQ(source.size(), 0u);
        EXPECT_EQ(moved.data(), address);
        // reset on a moved-from object must not unmap the address that moved now owns.
        source.reset();  // no system call on a moved-from object
        target = std::move(moved);
    }
    // Both source and moved are destroyed by now, yet one mapping remains, so only target owns it.
    EXPECT_EQ(mappingCount(pathA), 1);
    EXPECT_EQ(bytesOf(target), patternBytes(5000));  // still mapped after both sources died

    // Self-assignment keeps the mapping.
    MappedFile& alias = target;
    // A self-move through a reference must neither unmap nor empty the object.
    target = std::move(alias);
    EXPECT_EQ(mappingCount(pathA), 1);
    EXPECT_EQ(bytesOf(target), patternBytes(5000));

    // Assigning over a live object unmaps its old mapping first.
    target = std::move(openedB).value();
    // Assigning B over a live target unmaps A, so only B's mapping is left.
    EXPECT_EQ(mappingCount(pathA), 0);
    EXPECT_EQ(mappingCount(pathB), 1);
    EXPECT_EQ(bytesOf(target), "second file");

    // An emptied object can be a move target again.
    target.reset();
    // After reset, the object accepts a new mapping by move assignment like a default-constructed
    // one.
    EXPECT_EQ(mappingCount(pathB), 0);
    auto reopened = MappedFile::open(pathB);
    ASSERT_TRUE(reopened.ok());
    target = std::move(reopened).value();
    EXPECT_EQ(bytesOf(target), "second file");
}

}  // namespace
}  // namespace ruvo

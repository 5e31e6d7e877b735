#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>

#include "core/file_util.h"
#include "tests/core/child_process.h"

// Counts the fsync calls of this test binary (the library's included), then does
// the real one: whether flushAndSync syncs after a failed flush is otherwise
// invisible, since fsync of /dev/full fails too.
namespace {
std::atomic<int> fsyncCalls{0};
}
extern "C" int fsync(int fd) {
    fsyncCalls.fetch_add(1);
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace ruvo {
namespace {

TEST(FileSize, TellsMissingFromEmpty) {
    const test::TempDir dir;
    std::ofstream{dir / "empty"};
    std::ofstream{dir / "five"} << "12345";
    std::filesystem::create_symlink(dir / "five", dir / "link");

    EXPECT_EQ(fileSize(dir / "missing"), std::make_pair(std::uint64_t{0}, false));
    EXPECT_EQ(fileSize(dir / "empty"), std::make_pair(std::uint64_t{0}, true));
    EXPECT_EQ(fileSize(dir / "five"), std::make_pair(std::uint64_t{5}, true));
    EXPECT_EQ(fileSize(dir / "link"), std::make_pair(std::uint64_t{5}, true));  // link followed
    EXPECT_TRUE(fileSize(dir.path()).second);                                   // any kind of file
}

TEST(OpenFile, PassesTheModeAndLeavesErrno) {
    const test::TempDir dir;
    std::FILE* written = openFile(dir / "out", "w");
    ASSERT_NE(written, nullptr);
    std::fputs("abc", written);
    std::fclose(written);
    EXPECT_EQ(fileSize(dir / "out").first, 3u);

    errno = 0;
    EXPECT_EQ(openFile(dir / "missing", "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST(FlushAndSync, TrueOnlyWhenFlushAndSyncBothSucceed) {
    const test::TempDir dir;
    std::FILE* file = openFile(dir / "data", "w");
    ASSERT_NE(file, nullptr);
    std::fputs("buffered", file);
    const int before = fsyncCalls.load();
    EXPECT_TRUE(flushAndSync(file));
    EXPECT_EQ(fsyncCalls.load(), before + 1);
    EXPECT_EQ(fileSize(dir / "data").first, 8u);
    // The stream stays open and usable.
    std::fputs("more", file);
    EXPECT_TRUE(flushAndSync(file));
    EXPECT_EQ(fileSize(dir / "data").first, 12u);
    std::fclose(file);
}

TEST(FlushAndSync, FalseWhenTheFlushFails) {
    std::FILE* full = openFile("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    std::fputs("buffered until the flush", full);
    const int before = fsyncCalls.load();
    EXPECT_FALSE(flushAndSync(full));
    EXPECT_EQ(fsyncCalls.load(), before);  // no sync after a failed flush
    std::fclose(full);
}

TEST(FlushAndSync, FalseWhenOnlyTheSyncFails) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    std::FILE* stream = ::fdopen(pipeFds[1], "w");
    ASSERT_NE(stream, nullptr);
    std::fputs("xy", stream);
    EXPECT_FALSE(flushAndSync(stream));  // a pipe cannot be synced
    char got[2] = {};
    EXPECT_EQ(::read(pipeFds[0], got, sizeof got), 2);  // but the flush did happen
    EXPECT_EQ(std::string(got, 2), "xy");
    std::fclose(stream);
    ::close(pipeFds[0]);
}

}  // namespace
}  // namespace ruvo

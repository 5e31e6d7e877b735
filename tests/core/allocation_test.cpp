#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "core/notation.h"

// Counts the allocations of this test binary, to hold the frame path to its budget.
namespace {
std::atomic<long> allocations{0};
}

// GCC 12 mistakes the free() in these replacements for a mismatch once the
// standard operator new is inlined into callers; the pair is consistent.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc{};
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace ruvo {
namespace {

long allocationsDuring(auto&& work) {
    const long before = allocations.load();
    work();
    return allocations.load() - before;
}

TEST(FramePathAllocations, ParseAllocatesOnlyOnFailureFormatOnce) {
    for (const char* text : {"123#1122", "12345678#11", "123##1AABB", "123#R",
                             "123##10102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F20"}) {
        EXPECT_EQ(allocationsDuring([&] { EXPECT_TRUE(parseFrame(text).ok()); }), 0) << text;
    }
    EXPECT_EQ(allocationsDuring([] { EXPECT_FALSE(parseFrame("123#1Z").ok()); }), 1);

    CanFrame fd = parseFrame("12345678##3" + std::string(128, 'A')).value();
    EXPECT_EQ(allocationsDuring([&] { EXPECT_EQ(formatFrame(fd).size(), 11u + 128u); }), 1);
    EXPECT_EQ(allocationsDuring([] { CanFrame f; EXPECT_TRUE(validateFrame(f).ok()); }), 0);
}

}  // namespace
}  // namespace ruvo

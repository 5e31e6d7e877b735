// Opens and closes channels on a vcan link many times in one process, inside the
// test guest, and checks that nothing piles up: descriptors, threads, heap and
// resident memory stay where they were after a warm-up. Every cycle sends one
// frame, which a channel open for the whole run must receive.
//   ruvo_channel_churn_check IFNAME [CYCLES]     (default 1000)

#include <dirent.h>
#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "core/notation.h"
#include "hal/socketcan_adapter.h"

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime (GCC ships no header for it): bytes in live
// allocations, without those held in the quarantine.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

using namespace ruvo;

namespace {

class CountingSink final : public hal::IFrameSink {
public:
    void onFrames(const CanFrame*, std::size_t count) override { frames.fetch_add(count); }
    void onEvent(const hal::BusEvent&) override {}
    std::atomic<std::size_t> frames{0};
};

struct Usage {
    long descriptors = 0;
    long threads = 0;
    long heapBytes = 0;  // in use, as the allocator counts it
    long residentKiB = 0;
};

long countEntries(const char* dir) {
    long n = 0;
    if (DIR* d = ::opendir(dir)) {
        while (const dirent* entry = ::readdir(d))
            if (entry->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n - 1;  // the directory stream's own descriptor, when counting fds
}

long statusField(const std::string& name) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
    return -1;
}

Usage measure() {
    Usage u;
    u.descriptors = countEntries("/proc/self/fd");
    u.threads = statusField("Threads");
    u.residentKiB = statusField("VmRSS");
#if defined(__SANITIZE_ADDRESS__)
    u.heapBytes = static_cast<long>(__sanitizer_get_current_allocated_bytes());
#else
    u.heapBytes = static_cast<long>(mallinfo2().uordblks);
#endif
    return u;
}

// A joined thread still counts in /proc/self/status until the kernel has
// reaped it, a moment after pthread_join returned (on one CPU the joiner often
// runs first, seen under QEMU with 6.1): up to 1 s for the count to come down.
Usage measureSettled(long threads) {
    Usage u = measure();
    for (int i = 0; i < 100 && u.threads > threads; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        u = measure();
    }
    return u;
}

void print(const char* when, const Usage& u) {
    std::printf("%-22s fds %ld, threads %ld, heap %ld bytes, rss %ld KiB\n", when, u.descriptors, u.threads,
                u.heapBytes, u.residentKiB);
}

bool fail(const std::string& what) {
    std::printf("FAIL %s\n", what.c_str());
    return false;
}

int failed(const std::string& what) {
    fail(what);
    return 1;
}

// Open, send one frame, close (or let the destructor close): one cycle.
bool cycle(hal::ICanChannel& channel, const CanFrame& frame, bool viaClose) {
    if (auto opened = channel.open(); !opened.ok()) return fail("open: " + errorText(opened.error()));
    if (auto sent = channel.send(frame); !sent.ok()) return fail("send: " + errorText(sent.error()));
    if (viaClose) channel.close();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s IFNAME [CYCLES]\n", argv[0]);
        return 2;
    }
    const int cycles = argc > 2 ? std::atoi(argv[2]) : 1000;
    const int warmup = 50;
    hal::SocketCanAdapter adapter;
    hal::ChannelConfig config;
    config.interfaceName = argv[1];
    const CanFrame frame = parseFrame("123#DEADBEEF").value();

    CountingSink monitorSink;
    auto monitor = adapter.openChannel(config);
    if (!monitor.ok()) return failed("openChannel: " + errorText(monitor.error()));
    monitor.value()->setSink(&monitorSink);
    if (auto opened = monitor.value()->open(); !opened.ok()) return failed("open: " + errorText(opened.error()));

    // One object opened and closed again and again, and fresh objects that end
    // open, through their destructor: the two ways the programs end a channel.
    auto reused = adapter.openChannel(config);
    if (!reused.ok()) return failed("openChannel: " + errorText(reused.error()));
    CountingSink reusedSink;
    reused.value()->setSink(&reusedSink);
    Usage before;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < cycles; ++i) {
        if (i == warmup) before = measureSettled(2);  // main and the monitor's receive thread
        if (!cycle(*reused.value(), frame, true)) return 1;
        auto fresh = adapter.openChannel(config);
        if (!fresh.ok()) return failed("openChannel: " + errorText(fresh.error()));
        if (!cycle(*fresh.value(), frame, false)) return 1;
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const Usage after = measureSettled(before.threads);

    const std::size_t sent = 2 * static_cast<std::size_t>(cycles);
    for (int i = 0; i < 200 && monitorSink.frames.load() < sent; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    print("after the warm-up:", before);
    print("after all cycles:", after);
    std::printf("%d cycles of open/send/close and %d of open/send/destroy in %lld ms; the monitor received %zu of %zu\n",
                cycles, cycles,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()),
                monitorSink.frames.load(), sent);

    bool ok = true;
    if (after.descriptors != before.descriptors) ok = fail("descriptors grew");
    if (after.threads != before.threads) ok = fail("threads grew");
    if (after.heapBytes - before.heapBytes > 64 * 1024) ok = fail("heap grew by more than 64 KiB");
#if !defined(__SANITIZE_ADDRESS__)  // ASan's quarantine holds freed memory resident on purpose
    if (after.residentKiB - before.residentKiB > 1024) ok = fail("resident memory grew by more than 1 MiB");
#endif
    if (monitorSink.frames.load() != sent) ok = fail("the monitor missed frames");
    if (reused.value()->stats().framesSent != static_cast<std::uint64_t>(cycles)) ok = fail("framesSent is off");
    monitor.value()->close();
    std::printf("%s\n", ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}

#include <benchmark/benchmark.h>

#include <linux/can.h>
#include <linux/errqueue.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstring>
#include <vector>

#include "hal/rx_decode.h"

namespace {

using ruvo::hal::kFdMtu;

constexpr std::size_t kBatch = 64;
constexpr std::size_t kControlBytes = 152;
constexpr std::uint32_t kDropCounter = 7;

// One received message as recvmmsg leaves it: the frame, its size, and the
// ancillary data a CAN raw socket with timestamps and the drop counter gets
// (SO_TIMESTAMPING, then SO_RXQ_OVFL).
struct Message {
    std::array<std::uint8_t, kFdMtu> frame{};
    std::size_t msgLen = 0;
    alignas(struct cmsghdr) std::uint8_t control[kControlBytes]{};
    std::size_t controlLen = 0;
};

std::vector<Message> makeMessages(bool fd) {
    std::vector<Message> messages(kBatch);
    for (std::size_t i = 0; i < kBatch; ++i) {
        Message& m = messages[i];
        struct canfd_frame kernel{};
        kernel.can_id = 0x100 + static_cast<canid_t>(i);
        kernel.len = fd ? 64 : 8;
        if (fd) kernel.flags = CANFD_BRS;
        for (std::size_t b = 0; b < kernel.len; ++b) kernel.data[b] = static_cast<std::uint8_t>(i + b);
        std::memcpy(m.frame.data(), &kernel, sizeof kernel);
        m.msgLen = fd ? CANFD_MTU : CAN_MTU;

        struct msghdr header{};
        header.msg_control = m.control;
        header.msg_controllen = CMSG_SPACE(sizeof(struct scm_timestamping)) + CMSG_SPACE(sizeof(std::uint32_t));
        struct cmsghdr* c = CMSG_FIRSTHDR(&header);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SO_TIMESTAMPING;
        c->cmsg_len = CMSG_LEN(sizeof(struct scm_timestamping));
        struct scm_timestamping stamps{};
        stamps.ts[0] = {1'700'000'000, static_cast<long>(i * 100'000)};
        std::memcpy(CMSG_DATA(c), &stamps, sizeof stamps);
        c = CMSG_NXTHDR(&header, c);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SO_RXQ_OVFL;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint32_t));
        std::memcpy(CMSG_DATA(c), &kDropCounter, sizeof kDropCounter);
        m.controlLen = header.msg_controllen;
    }
    return messages;
}

std::int64_t fixedClock() { return 42; }

// The batch decoded with a given clock: a free one, or the steady clock the
// receive thread uses, which costs a system call in the guests.
void decodeBatches(benchmark::State& state, bool fd, ruvo::hal::SteadyClock clock) {
    const std::vector<Message> messages = makeMessages(fd);
    std::atomic<ruvo::hal::BusState> busState{ruvo::hal::BusState::ErrorActive};
    std::atomic<std::uint64_t> dropped{0}, errorFrames{0}, busOff{0};
    std::uint32_t lastOverflow = kDropCounter;  // steady state: the counter has not moved
    ruvo::hal::RxTargets targets{busState, dropped, errorFrames, busOff, lastOverflow, nullptr};
    std::vector<ruvo::CanFrame> batch(kBatch);
    for (auto _ : state) {
        std::size_t count = 0;
        for (const Message& m : messages)
            if (ruvo::hal::decodeMessage(targets, m.frame, m.msgLen, {m.control, m.controlLen}, -5, clock,
                                         batch[count]))
                ++count;
        benchmark::DoNotOptimize(count);
        benchmark::ClobberMemory();
    }
    state.SetLabel(fd ? "fd64" : "classic8");
    state.counters["per_msg"] = benchmark::Counter(kBatch, benchmark::Counter::kIsIterationInvariantRate |
                                                               benchmark::Counter::kInvert);
}

void BM_decodeMessages(benchmark::State& state) { decodeBatches(state, state.range(0) != 0, fixedClock); }

// Every message carries the drop counter, unchanged since the last drop: the
// state a receive thread stays in once the kernel has dropped a frame.
void BM_decodeUnchangedCounter(benchmark::State& state) {
    decodeBatches(state, false, ruvo::hal::steadyNowNs);
}

// The same bytes, copied: the frame as the kernel reported its size, and the control data.
void BM_bareCopyMessages(benchmark::State& state) {
    const std::vector<Message> messages = makeMessages(state.range(0) != 0);
    struct Copy {
        std::uint8_t frame[kFdMtu];
        std::uint8_t control[kControlBytes];
    };
    std::vector<Copy> copies(kBatch);
    for (auto _ : state) {
        for (std::size_t k = 0; k < kBatch; ++k) {
            std::memcpy(copies[k].frame, messages[k].frame.data(), messages[k].msgLen);
            std::memcpy(copies[k].control, messages[k].control, messages[k].controlLen);
        }
        benchmark::DoNotOptimize(copies.data());
        benchmark::ClobberMemory();
    }
    state.SetLabel(state.range(0) ? "fd64" : "classic8");
    state.counters["per_msg"] = benchmark::Counter(kBatch, benchmark::Counter::kIsIterationInvariantRate |
                                                               benchmark::Counter::kInvert);
}

BENCHMARK(BM_decodeMessages)->DenseRange(0, 1);
BENCHMARK(BM_decodeUnchangedCounter);
BENCHMARK(BM_bareCopyMessages)->DenseRange(0, 1);

}  // namespace

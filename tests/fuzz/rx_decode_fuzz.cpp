// One received kernel message with arbitrary frame bytes, msg_len and control
// data: nothing is read outside the slot, a decoded frame has a length within 8
// (classic) or 64 (CAN FD) and an identifier within 29 bits, and events carry
// sane values. Input: 2 bytes msg_len, 4 bytes drop-counter start, 72 frame
// bytes (zero-filled when short), then the control data.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hal/rx_decode.h"

namespace {

struct CheckingSink final : ruvo::hal::IFrameSink {
    void onFrames(const ruvo::CanFrame*, std::size_t) override { std::abort(); }  // not called by decoding
    void onEvent(const ruvo::hal::BusEvent& event) override {
        if (static_cast<unsigned>(event.kind) > 3) std::abort();
        if (event.kind == ruvo::hal::BusEventKind::ErrorFrame && event.value > 0x1FFFFFFF) std::abort();
        if (event.kind == ruvo::hal::BusEventKind::StateChanged && event.value != 0) std::abort();
        if (static_cast<unsigned>(event.state) > 5) std::abort();
    }
};

std::int64_t fixedNow() { return 123456789; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::size_t pos = 0;
    auto take = [&](void* out, std::size_t n) {
        const std::size_t k = pos < size ? std::min(n, size - pos) : 0;
        std::memset(out, 0, n);
        if (k != 0) std::memcpy(out, data + pos, k);
        pos += k;
    };
    std::uint16_t msgLen;
    std::uint32_t lastOverflow;
    ruvo::hal::KernelFrameBytes frameBuffer;
    take(&msgLen, sizeof msgLen);
    take(&lastOverflow, sizeof lastOverflow);
    take(frameBuffer.data(), frameBuffer.size());
    // The control data in a heap block of exactly its size, so ASan sees any overread.
    std::vector<std::uint8_t> control(data + pos, data + size);

    std::atomic<ruvo::hal::BusState> state{ruvo::hal::BusState::ErrorActive};
    std::atomic<std::uint64_t> dropped{0}, errors{0}, busOff{0};
    CheckingSink sink;
    ruvo::hal::RxTargets targets{state, dropped, errors, busOff, lastOverflow, &sink};
    ruvo::CanFrame frame;
    const bool isFrame = ruvo::hal::decodeMessage(targets, frameBuffer, msgLen, control, 0, fixedNow, frame);
    if (isFrame) {
        const bool fd = frame.has(ruvo::FrameFlags::Fd);
        if (frame.len > (fd ? 64 : 8)) std::abort();
        if (frame.id > (frame.has(ruvo::FrameFlags::Extended) ? 0x1FFFFFFFu : 0x7FFu)) std::abort();
        for (std::size_t i = frame.len; i < frame.data.size(); ++i)
            if (frame.data[i] != 0) std::abort();
    } else if (errors.load() != 1) {
        std::abort();
    }
    return 0;
}

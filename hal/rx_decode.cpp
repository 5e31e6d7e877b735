/*
 * Turns one received SocketCAN message into counters, bus-state changes, events and a decoded
 * frame. decodeMessage reads the ancillary data with parseControlData and feeds a moved drop
 * counter to applyDropCounter. It then picks the frame's time and either hands an error frame to
 * applyErrorFrame or decodes a data frame. Every change goes through RxTargets, whose references
 * point into the owning channel; events are only sent when it holds a sink.
 */
#include "hal/rx_decode.h"

#include <linux/can.h>
#include <linux/can/error.h>
#include <linux/errqueue.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <ctime>

namespace ruvo::hal {

namespace {

constexpr std::size_t kHeaderSize = sizeof(struct cmsghdr);
// The data field of can_frame starts at byte 8, so this is byte 9 of the frame buffer.
constexpr std::size_t kErrorStatusByte = offsetof(struct can_frame, data) + 1;  // data[1]: controller status

// The header's own alignment step, as CMSG_NXTHDR takes it.
constexpr std::size_t cmsgAlign(std::size_t length) noexcept {
    // Rounds up to a multiple of sizeof(size_t): with 8-byte size_t, a cmsg_len of 20 steps 24
    // bytes.
    return (length + sizeof(std::size_t) - 1) & ~(sizeof(std::size_t) - 1);
}

// Two's-complement wrap instead of overflow: the stamps come from outside.
std::int64_t toNs(const struct timespec& ts) noexcept {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
                                     static_cast<std::uint64_t>(ts.tv_nsec));
}

void deliver(IFrameSink* sink, BusEventKind kind, std::int64_t timeNs, BusState state, std::uint32_t value) {
    if (sink == nullptr) return;
    const BusEvent event{kind, timeNs, state, value};
    sink->onEvent(event);
}

void setState(RxTargets& targets, BusState next, std::int64_t timeNs) {
    // exchange swaps and compares in one step, so setting the state it already has sends no
    // StateChanged.
    if (targets.state.exchange(next) != next) deliver(targets.sink, BusEventKind::StateChanged, timeNs, next, 0);
}

}  // namespace

RxControlData parseControlData(std::span<const std::uint8_t> control) noexcept {
    RxControlData result;
    // CMSG_FIRSTHDR / CMSG_NXTHDR on offsets, each header and payload checked
    // against the buffer before it is read.
    std::size_t offset = 0;
    // Written as size minus offset so it cannot overflow; offset never passes size, because each
    // step is checked before it is added.
    while (control.size() - offset >= kHeaderSize) {
        struct cmsghdr header;
        std::memcpy(&header, control.data() + offset, kHeaderSize);
        if (header.cmsg_len < kHeaderSize || header.cmsg_len > control.size() - offset) break;
        // CMSG_LEN(0) is the aligned header size, where the payload begins.
        const std::uint8_t* payload = control.data() + offset + CMSG_LEN(0);
        const std::size_t payloadSize = header.cmsg_len - CMSG_LEN(0);
        if (header.cmsg_level == SOL_SOCKET) {
            if (header.cmsg_type == SO_RXQ_OVFL && payloadSize >= sizeof(std::uint32_t)) {
                std::memcpy(&result.dropCounter, payload, sizeof(std::uint32_t));
                result.hasDropCounter = true;
            } else if (header.cmsg_type == SO_TIMESTAMPING && payloadSize >= sizeof(struct scm_timestamping)) {
                struct scm_timestamping stamps;
                std::memcpy(&stamps, payload, sizeof stamps);
                result.softwareNs = toNs(stamps.ts[0]);
                result.hardwareNs = toNs(stamps.ts[2]);
            }
        }
        const std::size_t step = cmsgAlign(header.cmsg_len);
        if (step > control.size() - offset) break;
        offset += step;
    }
    return result;
}

void applyDropCounter(RxTargets& targets, std::uint32_t value, std::int64_t nowNs) {
    // Example: a last value of 0xFFFFFFFE and a new value of 3 give a delta of 5.
    const std::uint32_t delta = value - targets.lastOverflowCount;  // modulo 2^32: survives the wrap
    if (delta == 0) return;
    targets.lastOverflowCount = value;
    targets.framesDropped.fetch_add(delta);
    deliver(targets.sink, BusEventKind::RxOverflow, nowNs, targets.state.load(), delta);
}

void applyErrorFrame(RxTargets& targets, std::uint32_t canId, std::uint8_t controllerStatus, std::int64_t timeNs) {
    targets.errorFrames.fetch_add(1);
    // Bus-off wins over a restart or controller report in the same frame; at most one state is set
    // per error frame.
    if (canId & CAN_ERR_BUSOFF) {
        targets.busOffCount.fetch_add(1);
        setState(targets, BusState::BusOff, timeNs);
    } else if (canId & CAN_ERR_RESTARTED) {
        setState(targets, BusState::ErrorActive, timeNs);
    } else if (canId & CAN_ERR_CRTL) {
        // When several bits are set, passive wins over warning, and warning wins over active.
        if (controllerStatus & (CAN_ERR_CRTL_RX_PASSIVE | CAN_ERR_CRTL_TX_PASSIVE))
            setState(targets, BusState::ErrorPassive, timeNs);
        else if (controllerStatus & (CAN_ERR_CRTL_RX_WARNING | CAN_ERR_CRTL_TX_WARNING))
            setState(targets, BusState::ErrorWarning, timeNs);
        else if (controllerStatus & CAN_ERR_CRTL_ACTIVE)
            setState(targets, BusState::ErrorActive, timeNs);
        // A controller overflow counts as one dropped frame, separate from the socket's drop
        // counter.
        if (controllerStatus & (CAN_ERR_CRTL_RX_OVERFLOW | CAN_ERR_CRTL_TX_OVERFLOW)) {
            targets.framesDropped.fetch_add(1);
            deliver(targets.sink, BusEventKind::RxOverflow, timeNs, targets.state.load(), 1);
        }
    }
    // The event carries the class bits of can_id, without CAN_ERR_FLAG.
    deliver(targets.sink, BusEventKind::ErrorFrame, timeNs, targets.state.load(), canId & CAN_ERR_MASK);
}

std::int64_t steadyNowNs() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool decodeMessage(RxTargets& targets, std::span<const std::uint8_t, kFdMtu> frameBuffer, std::size_t msgLen,
                   std::span<const std::uint8_t> control, std::int64_t clockOffsetNs, SteadyClock now,
                   CanFrame& frame) {
    const RxControlData data = parseControlData(control);
    // Once the kernel has dropped a frame it attaches the counter to every later
    // message: read the clock (a system call in some guests) only when it moved.
    if (data.hasDropCounter && data.dropCounter != targets.lastOverflowCount)
        applyDropCounter(targets, data.dropCounter, now());
    // Realtime stamp plus offset gives steady time; the unsigned sum wraps instead of overflowing.
    // A zero software stamp counts as absent, and now() is read instead.
    const std::int64_t timeNs = data.softwareNs != 0 ? static_cast<std::int64_t>(static_cast<std::uint64_t>(data.softwareNs) +
                                                                          static_cast<std::uint64_t>(clockOffsetNs))
                                              : now();

    const std::uint32_t canId = kernelCanId(frameBuffer);
    if (canId & CAN_ERR_FLAG) {
        applyErrorFrame(targets, canId, frameBuffer[kErrorStatusByte], timeNs);
        // An error frame leaves `frame` untouched, so the caller can reuse that slot.
        return false;
    }
    decodeKernelFrame(frameBuffer, msgLen, frame);
    frame.timestampNs = timeNs;
    frame.hwTimestampNs = data.hardwareNs;
    return true;
}

}  // namespace ruvo::hal

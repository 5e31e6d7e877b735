#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/can_frame.h"
#include "hal/bus_state.h"
#include "hal/frame_sink.h"
#include "hal/kernel_frame.h"

namespace ruvo::hal {

// What one received message's ancillary data says; 0 / false for what is absent.
struct RxControlData {
    bool hasDropCounter = false;
    std::uint32_t dropCounter = 0;   // SO_RXQ_OVFL: the socket's receive-queue drop counter
    std::int64_t softwareNs = 0;     // SO_TIMESTAMPING entry 0 (CLOCK_REALTIME)
    std::int64_t hardwareNs = 0;     // SO_TIMESTAMPING entry 2 (raw hardware time)
};

// Walks the control messages of `control` (the msg_controllen bytes the kernel
// filled). Entries that do not fit inside the buffer end the walk; short
// payloads are ignored. Safe for any bytes.
RxControlData parseControlData(std::span<const std::uint8_t> control) noexcept;

// The parts of a channel that the receive path changes. Events go to `sink`
// when it is not null; counters and state change either way.
struct RxTargets {
    std::atomic<BusState>& state;
    std::atomic<std::uint64_t>& framesDropped;
    std::atomic<std::uint64_t>& errorFrames;
    std::atomic<std::uint64_t>& busOffCount;
    std::uint32_t& lastOverflowCount;
    IFrameSink* sink = nullptr;
};

// A new drop-counter value: the delta modulo 2^32 since the last value goes to
// framesDropped and, when not 0, to one RxOverflow event at `nowNs`.
void applyDropCounter(RxTargets& targets, std::uint32_t value, std::int64_t nowNs);

// An error frame (can_id with CAN_ERR_FLAG): counters, state change and events,
// in the order StateChanged, controller RxOverflow, ErrorFrame.
// `controllerStatus` is payload byte 1 of the frame.
void applyErrorFrame(RxTargets& targets, std::uint32_t canId, std::uint8_t controllerStatus, std::int64_t timeNs);

using SteadyClock = std::int64_t (*)();
std::int64_t steadyNowNs() noexcept;

// One received message: its control data, its time, and its frame. Returns true
// when `frame` was filled with a data or remote frame, false for an error frame.
// clockOffsetNs moves the kernel's realtime stamp onto the steady clock. `now` is
// read only for a message without a software time and for a drop counter that moved.
bool decodeMessage(RxTargets& targets, std::span<const std::uint8_t, kFdMtu> frameBuffer, std::size_t msgLen,
                   std::span<const std::uint8_t> control, std::int64_t clockOffsetNs, SteadyClock now,
                   CanFrame& frame);

}  // namespace ruvo::hal

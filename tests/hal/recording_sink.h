/*
 * Records, under one mutex, every frame batch and bus event pushed through the IFrameSink
 * interface, keeping the interleaving in calls and each batch's size so tests can check ordering
 * and batching as well as content.
 */
#pragma once

#include <mutex>
#include <ostream>
#include <vector>

#include "hal/frame_sink.h"

namespace ruvo::hal::testing {

// Keeps every event and frame it is given, and the order of the calls.
class RecordingSink final : public IFrameSink {
public:
    enum class Call { Frames, Event };
    friend void PrintTo(Call call, std::ostream* out) { *out << (call == Call::Frames ? "Frames" : "Event"); }

    void onFrames(const CanFrame* frames, std::size_t count) override {
        std::lock_guard lock{mutex};
        calls.push_back(Call::Frames);
        batchSizes.push_back(count);
        // The this-> is needed because the parameter named frames hides the member of the same
        // name.
        this->frames.insert(this->frames.end(), frames, frames + count);
    }
    void onEvent(const BusEvent& event) override {
        std::lock_guard lock{mutex};
        calls.push_back(Call::Event);
        events.push_back(event);
    }

    std::vector<BusEvent> eventsCopy() const {
        std::lock_guard lock{mutex};
        return events;
    }
    std::vector<CanFrame> framesCopy() const {
        std::lock_guard lock{mutex};
        return frames;
    }

    // mutable so the const copy accessors can lock it.
    mutable std::mutex mutex;
    std::vector<Call> calls;
    std::vector<std::size_t> batchSizes;
    std::vector<BusEvent> events;
    std::vector<CanFrame> frames;
};

}  // namespace ruvo::hal::testing

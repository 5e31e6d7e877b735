#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ruvo::hal::testing {

// Keeps the messages of the "ruvo" logger; registered before the library asks
// for the logger, so the library finds it instead of making its own.
class CapturingSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> lines() {
        std::lock_guard lock{base_sink<std::mutex>::mutex_};
        return lines_;
    }
    void clear() {
        std::lock_guard lock{base_sink<std::mutex>::mutex_};
        lines_.clear();
    }
    std::size_t count(const std::string& text) {
        std::size_t n = 0;
        for (const auto& line : lines()) n += line == text;
        return n;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        lines_.emplace_back(message.payload.data(), message.payload.size());
    }
    void flush_() override {}

private:
    std::vector<std::string> lines_;
};

inline CapturingSink& logLines() {
    static const auto sink = [] {
        auto capture = std::make_shared<CapturingSink>();
        auto logger = std::make_shared<spdlog::logger>("ruvo", capture);
        logger->set_level(spdlog::level::debug);
        spdlog::register_logger(logger);
        return capture;
    }();
    return *sink;
}

}  // namespace ruvo::hal::testing

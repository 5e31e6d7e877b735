// ruvo-candump: prints the frames and bus events of a SocketCAN interface until
// SIGINT or SIGTERM, or lists the CAN interfaces.

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <string>

#include <CLI/CLI.hpp>

#include "core/result.h"
#include "hal/socketcan_adapter.h"
#include "tools/candump/print_sink.h"
#include "tools/common/channel_options.h"

namespace {

using namespace ruvo;

// Polled by waitForStopSignal; the handler's only action is to set it.
std::atomic<bool> stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is set from a signal handler");

void onStopSignal(int) { stopRequested.store(true); }

void printError(const Error& error) { std::fprintf(stderr, "error: %s\n", errorText(error).c_str()); }

// The exit code is 1 after printing one error line, and 0 otherwise, even when no interface is
// found and nothing is printed. Names are left-aligned in a 10-character column.
int listInterfaces(const hal::SocketCanAdapter& adapter) {
    auto interfaces = adapter.listInterfaces();
    if (!interfaces.ok()) {
        printError(interfaces.error());
        return 1;
    }
    for (const hal::InterfaceInfo& info : interfaces.value())
        std::printf("%-10s %s\n", info.name.c_str(), info.description.c_str());
    return 0;
}

// SA_RESTART resumes interrupted calls that support restarting, but nanosleep still fails with
// EINTR, so waitForStopSignal loops on it.
void installStopHandler(int signalNumber) {
    struct sigaction action{};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signalNumber, &action, nullptr);
}

// Sleeps in steps of 100 ms; a signal is seen at the end of the step it interrupted.
void waitForStopSignal() {
    while (!stopRequested.load()) {
        // On EINTR, nanosleep writes the time still left into step, so the inner loop sleeps out
        // the rest of the 100 ms before the flag is checked again.
        timespec step{0, 100 * 1000 * 1000};
        while (nanosleep(&step, &step) == -1 && errno == EINTR) {
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"ruvo-candump - print CAN frames received on a SocketCAN interface"};
    ChannelOptions options;
    bool showHw = false;
    bool listOnly = false;
    addChannelOptions(options, app);
    app.add_flag("--hw", showHw, "Show raw hardware timestamps");
    app.add_flag("-l,--list", listOnly, "List CAN interfaces and exit");
    // Not required by the parser, so that -l works alone; checked below instead.
    app.get_option("interface")->required(false);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // app.exit prints the parser's message and returns its code: 0 for help, 104 for a failed
        // conversion, 105 for a range error, 109 for an extra argument.
        return app.exit(e);
    }

    hal::SocketCanAdapter adapter;
    // Checked after the parse but before the interface: -l ignores every other option, while a
    // parse error still ends the run first.
    if (listOnly) return listInterfaces(adapter);

    // This catches both a missing positional and an explicit empty name.
    if (options.config.interfaceName.empty()) {
        std::fputs("error: interface required (see --help)\n", stderr);
        return 1;
    }
    applyBitTimingOptions(options);

    // Channel refusals, such as a data bitrate given without --fd, come back from here or from
    // open() and are printed as one error line.
    auto channel = adapter.openChannel(options.config);
    if (!channel.ok()) {
        printError(channel.error());
        return 1;
    }
    PrintSink sink{options.config.interfaceName, showHw};
    hal::ICanChannel& opened = *channel.value();
    opened.setSink(&sink);
    if (auto result = opened.open(); !result.ok()) {
        printError(result.error());
        return 1;
    }

    // The handlers are installed only once the channel is open; a signal that arrives earlier
    // takes its default action.
    installStopHandler(SIGINT);
    installStopHandler(SIGTERM);
    waitForStopSignal();

    opened.close();
    const hal::ChannelStats stats = opened.stats();
    // Statistics go to stderr, leaving stdout to the frame lines, and they are read after close().
    std::fprintf(stderr, "\nrx %llu, dropped %llu, error frames %llu, bus-off %llu\n",
                 static_cast<unsigned long long>(stats.framesReceived),
                 static_cast<unsigned long long>(stats.framesDropped),
                 static_cast<unsigned long long>(stats.errorFrames),
                 static_cast<unsigned long long>(stats.busOffCount));
    return 0;
}

/*
 * Implements the SocketCAN channel that SocketCanAdapter::openChannel creates. open checks the
 * interface name and, through route netlink, the link's kind, state and mode, reconfiguring a CAN
 * controller when a bitrate is configured. It then opens a non-blocking raw CAN socket and an
 * eventfd and starts a receive thread. That thread polls both, reads batches with recvmmsg and
 * decodes each message through decodeMessage into shared atomic counters and the sink. send writes
 * from the caller's thread until a deadline. stop signals the eventfd, joins the thread and only
 * then closes both descriptors.
 */
#include <linux/can.h>
#include <linux/can/error.h>
#include <linux/can/raw.h>
#include <linux/net_tstamp.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <thread>

#include "core/logger.h"
#include "core/thread_name.h"
#include "hal/guidance.h"
#include "hal/interface_name.h"
#include "hal/kernel_frame.h"
#include "hal/netlink.h"
#include "hal/rx_decode.h"
#include "hal/socketcan_adapter.h"

namespace ruvo::hal {

namespace {

constexpr int kSocketBufferBytes = 8 * 1024 * 1024;
constexpr int kReceiveRetryPauseMs = 100;
constexpr long kSendPauseNs = 100'000;
constexpr std::size_t kControlBytes = 152;  // room for the drop counter and three timestamps
// Every error class, and the timestamps the kernel can give: software receive
// time plus the raw hardware time when the device has one.
constexpr std::uint32_t kErrorClasses = CAN_ERR_MASK;
constexpr int kTimestampingFlags = SOF_TIMESTAMPING_RX_HARDWARE | SOF_TIMESTAMPING_RX_SOFTWARE |
                                   SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_RAW_HARDWARE;
// Pins the combined value of the four flags.
static_assert(kTimestampingFlags == 0x5C);
// bind passes sizeof address, so the sockaddr_can layout is pinned here.
static_assert(sizeof(struct sockaddr_can) == 24);

// Storage for one recvmmsg entry: frame bytes, sender address, the iovec pointing at frameBuffer,
// and ancillary data. The receive thread allocates one per batch entry, once.
struct RxSlot {
    KernelFrameBytes frameBuffer;
    struct sockaddr_can source;
    struct iovec iov;
    std::uint8_t control[kControlBytes];
};

Error osFailure(int errnum, std::string_view context) {
    return systemError(errorCodeFromErrno(errnum), errnum, context);
}

Result<void> setIntOption(int fd, int level, int option, int value, std::string_view context) {
    if (::setsockopt(fd, level, option, &value, sizeof value) < 0) return osFailure(errno, context);
    return {};
}

// Leaves fd at -1, so a second call does nothing and isOpen reports closed.
void closeAndClear(int& fd) {
    if (fd < 0) return;
    (void)::close(fd);
    fd = -1;
}

class SocketCanChannel final : public ICanChannel {
public:
    explicit SocketCanChannel(const ChannelConfig& config) : config(config) {}
    // Stopping first joins the receive thread, so it never runs on a destroyed channel.
    ~SocketCanChannel() override { stop(); }

    SocketCanChannel(const SocketCanChannel&) = delete;
    SocketCanChannel& operator=(const SocketCanChannel&) = delete;

    // receiveLoop reads sink again at each batch, so a new sink takes effect from the next batch.
    void setSink(IFrameSink* newSink) override { sink = newSink; }
    Result<void> open() override;
    void close() override { stop(); }
    bool isOpen() const override { return socketFd >= 0; }
    Result<void> send(const CanFrame& frame) override;
    const std::string& name() const override { return config.interfaceName; }
    BusState busState() const override { return state.load(); }
    ChannelStats stats() const override {
        return ChannelStats{framesReceived.load(), framesSent.load(), framesDropped.load(),
                            errorFrames.load(),    busOffCount.load(), sendErrors.load()};
    }

private:
    Result<void> checkLink();
    Result<void> reconfigureLink(LinkInfo& info);
    Result<void> openSocket();
    void stop() noexcept;
    void receiveLoop();
    void reportFailure(int errnum);

    ChannelConfig config;
    IFrameSink* sink = nullptr;
    int socketFd = -1;
    int eventFd = -1;
    std::thread rxThread;
    // The last SO_RXQ_OVFL value seen. The receive thread updates it through RxTargets while it
    // runs, and open resets it.
    std::uint32_t lastOverflowCount = 0;
    // Atomic, because the receive thread writes these while other threads read them through
    // busState and stats.
    std::atomic<BusState> state{BusState::Unknown};
    std::atomic<std::uint64_t> framesReceived{0};
    std::atomic<std::uint64_t> framesSent{0};
    std::atomic<std::uint64_t> framesDropped{0};
    std::atomic<std::uint64_t> errorFrames{0};
    std::atomic<std::uint64_t> busOffCount{0};
    std::atomic<std::uint64_t> sendErrors{0};
};

void SocketCanChannel::stop() noexcept {
    if (rxThread.joinable()) {
        const std::uint64_t wake = 1;
        (void)!::write(eventFd, &wake, sizeof wake);
        rxThread.join();
    }
    // Only after the join: the receive thread never sees a closed or reused descriptor.
    closeAndClear(socketFd);
    closeAndClear(eventFd);
}

// --- open --------------------------------------------------------------------

Result<void> SocketCanChannel::open() {
    const std::string& ifName = config.interfaceName;
    // A second open while a socket exists fails with AlreadyOpen and leaves the running channel as
    // it is.
    if (socketFd >= 0) return Error{ErrorCode::AlreadyOpen, ifName + " is already open", 0};
    // A name no interface can have is not looked up: the guidance for a missing
    // interface would suggest an `ip link add` that the kernel refuses.
    RUVO_TRY(checkInterfaceName(ifName));
    RUVO_TRY(checkLink());
    // openSocket may have acquired one descriptor or both before failing; they are closed here.
    if (auto opened = openSocket(); !opened.ok()) {
        closeAndClear(socketFd);
        closeAndClear(eventFd);
        return opened;
    }
    // A new socket's drop counter starts at 0; measuring it against the last
    // socket's value would report billions of lost frames after a reopen.
    lastOverflowCount = 0;
    // The thread captures this; stop joins it before the channel goes away.
    rxThread = std::thread([this] { receiveLoop(); });
    return {};
}

Result<void> SocketCanChannel::checkLink() {
    const std::string& ifName = config.interfaceName;
    auto queried = queryLink(ifName);
    if (!queried.ok()) {
        // NotFound becomes interfaceNotFoundError's guidance; other failures pass through
        // unchanged.
        if (queried.error().code == ErrorCode::NotFound) return interfaceNotFoundError(ifName);
        return std::move(queried).error();
    }
    LinkInfo info = std::move(queried).value();

    // Any other kind, such as vcan, gets no bit timing. It must already be up and, for FD, have
    // MTU 72, and its state is taken as ErrorActive.
    if (info.kind != "can") {
        if (config.nominal) logger()->debug("{}: virtual interface, bit timing ignored", ifName);
        if (!info.up)
            return Error{ErrorCode::NotOpen,
                         ifName + " is down. Switch it on in a terminal: `sudo ip link set " + ifName + " up`", 0};
        if (config.fd && info.mtu != CANFD_MTU)
            return Error{ErrorCode::Unsupported,
                         ifName + " is not CAN FD capable. Change it in a terminal: `sudo ip link set " + ifName +
                             " down && sudo ip link set " + ifName + " mtu 72 up`",
                         0};
        state.exchange(BusState::ErrorActive);
        return {};
    }

    // With a bitrate configured, the controller may be reconfigured and brought up; without one,
    // it must already be up as it is.
    if (config.nominal) {
        RUVO_TRY(reconfigureLink(info));
    } else if (!info.up) {
        return Error{ErrorCode::NotOpen,
                     ifName +
                         " is down and no bitrate is configured: set the bitrate in the settings, or switch it on "
                         "in a terminal: `sudo ip link set " +
                         ifName + " up type can bitrate 500000`",
                     0};
    }
    // Checked after any reconfiguration, against the LinkInfo that reconfigureLink read again.
    if (config.fd && (info.ctrlMode & kCtrlModeFd) == 0)
        return Error{ErrorCode::Unsupported, ifName + " is not in CAN FD mode", 0};
    // The kernel's reported state, or Unknown when the reply had none.
    state.exchange(info.state);
    return {};
}

bool timingMatches(const std::optional<BitTiming>& have, const BitTiming& want) {
    // A missing current timing never matches. A requested sample point of 0 accepts any current
    // one: bitrate 500000 with sample point 0 matches every 500000 timing.
    return have && have->bitrate == want.bitrate && (want.samplePoint == 0 || want.samplePoint == have->samplePoint);
}

// A CAN controller with a requested bitrate: changed only when it differs.
Result<void> SocketCanChannel::reconfigureLink(LinkInfo& info) {
    const std::string& ifName = config.interfaceName;
    // The data timing is dropped when FD is off, so it is neither compared nor sent.
    LinkConfig linkConfig{*config.nominal, config.fd ? config.data : std::nullopt, config.fd, config.listenOnly};

    // When everything requested already holds and the link is up, nothing is touched.
    const bool matches = timingMatches(info.nominal, linkConfig.nominal) &&
                         ((info.ctrlMode & kCtrlModeFd) != 0) == config.fd &&
                         ((info.ctrlMode & kCtrlModeListenOnly) != 0) == config.listenOnly &&
                         (!linkConfig.data || timingMatches(info.data, *linkConfig.data)) && info.up;
    if (matches) return {};
    // The kernel refuses CAN FD without data-phase timing on every CAN controller;
    // asking would only take a working link down for nothing.
    if (config.fd && !linkConfig.data)
        return Error{ErrorCode::InvalidArgument,
                     ifName + ": CAN FD mode needs a data bitrate too: give it with -d (e.g. -d 2000000); " + ifName +
                         " was left as it is",
                     0};

    if (linkConfig.data)
        logger()->info("{}: setting bitrate {} bit/s, data bitrate {} bit/s", ifName, linkConfig.nominal.bitrate,
                       linkConfig.data->bitrate);
    else
        logger()->info("{}: setting bitrate {} bit/s", ifName, linkConfig.nominal.bitrate);

    // Passes success through and adds addPermissionHint to each step's error.
    auto withHint = [](Result<void>&& result) -> Result<void> {
        if (result.ok()) return {};
        return addPermissionHint(std::move(result).error());
    };
    // The link is taken down only when it is up, then configured and brought up again; the first
    // failing step returns at once.
    if (info.up) RUVO_TRY(withHint(setLinkUp(ifName, false)));
    RUVO_TRY(withHint(configureLink(ifName, linkConfig)));
    RUVO_TRY(withHint(setLinkUp(ifName, true)));
    // Read again, so checkLink's FD check and state come from the link as now configured.
    info = RUVO_TRY(queryLink(ifName));
    return {};
}

// Steps that acquire descriptors; open closes them again when this fails.
Result<void> SocketCanChannel::openSocket() {
    const std::string& ifName = config.interfaceName;
    // Non-blocking, so that a send buffer full of frames a stalled link holds in its
    // queue gives EAGAIN to send's time-out instead of blocking the write for ever.
    socketFd = ::socket(AF_CAN, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, CAN_RAW);
    if (socketFd < 0) return osFailure(errno, "CAN socket");

    // The raw socket only passes CAN FD frames with this option, and it is set only for FD
    // channels.
    if (config.fd) RUVO_TRY(setIntOption(socketFd, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, 1, "enable CAN FD frames"));
    // All error classes arrive as error frames, which decodeMessage routes to applyErrorFrame.
    const can_err_mask_t errorMask = kErrorClasses;
    if (::setsockopt(socketFd, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &errorMask, sizeof errorMask) < 0)
        return osFailure(errno, "set error filter");
    // SO_RXQ_OVFL and SO_TIMESTAMPING put the drop counter and stamps into each message's
    // ancillary data for parseControlData.
    RUVO_TRY(setIntOption(socketFd, SOL_SOCKET, SO_RXQ_OVFL, 1, "enable overflow counter"));
    RUVO_TRY(setIntOption(socketFd, SOL_SOCKET, SO_TIMESTAMPING, kTimestampingFlags, "enable timestamping"));
    // The forced size needs CAP_NET_ADMIN; without it the ordinary request is
    // capped by the system limit, which is as good as it gets.
    if (!setIntOption(socketFd, SOL_SOCKET, SO_RCVBUFFORCE, kSocketBufferBytes, "").ok())
        (void)setIntOption(socketFd, SOL_SOCKET, SO_RCVBUF, kSocketBufferBytes, "");

    // Looked up again at bind time, since checkLink's lookup was a separate call.
    const unsigned index = ::if_nametoindex(ifName.c_str());
    if (index == 0) return interfaceNotFoundError(ifName);
    struct sockaddr_can address;
    std::memset(&address, 0, sizeof address);
    address.can_family = AF_CAN;
    address.can_ifindex = static_cast<int>(index);
    if (::bind(socketFd, reinterpret_cast<const struct sockaddr*>(&address), sizeof address) < 0)
        return osFailure(errno, "bind to " + ifName);

    // The stop write never blocks, and its readiness ends the receive loop.
    eventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (eventFd < 0) return systemError(ErrorCode::IoError, errno, "eventfd");
    return {};
}

// --- send --------------------------------------------------------------------

std::int64_t deadlineAfter(std::int64_t startNs, std::int64_t timeoutMs) {
    // Example: a start of 1'000'000'000 ns and 50 ms give 1'050'000'000 ns. A timeout of 0 or
    // below puts the deadline at or before start, so a full queue fails after one try.
    std::int64_t timeoutNs = 0;
    std::int64_t deadline = 0;
    // A timeout too large for the clock means "no deadline" rather than an overflow.
    if (__builtin_mul_overflow(timeoutMs, std::int64_t{1'000'000}, &timeoutNs) ||
        __builtin_add_overflow(startNs, timeoutNs, &deadline))
        return timeoutMs > 0 ? INT64_MAX : INT64_MIN;
    return deadline;
}

void pauseBeforeRetry() {
    // Sleeps 100 µs, resuming with the remaining time when a signal interrupts.
    struct timespec remaining{0, kSendPauseNs};
    while (::nanosleep(&remaining, &remaining) < 0 && errno == EINTR) {
    }
}

Result<void> SocketCanChannel::send(const CanFrame& frame) {
    if (socketFd < 0) return Error{ErrorCode::NotOpen, config.interfaceName + " is not open", 0};
    RUVO_TRY(validateFrame(frame));
    // The socket carries FD frames only when CAN_RAW_FD_FRAMES was set at open, so the frame is
    // refused here first.
    if (frame.has(FrameFlags::Fd) && !config.fd)
        return Error{ErrorCode::InvalidArgument, "CAN FD frame on a classic CAN channel", 0};

    KernelFrameBytes bytes;
    const std::size_t size = encodeKernelFrame(frame, bytes);
    const std::int64_t deadline = deadlineAfter(steadyNowNs(), config.sendTimeoutMs);
    int errnum = 0;
    for (;;) {
        const ssize_t written = ::write(socketFd, bytes.data(), size);
        // A raw CAN write takes the whole frame or fails; a short count is reported as EIO.
        if (written == static_cast<ssize_t>(size)) {
            framesSent.fetch_add(1);
            return {};
        }
        if (written >= 0) {
            errnum = EIO;
            break;
        }
        errnum = errno;
        if (errnum == EINTR) continue;
        // Only a full queue (EAGAIN, ENOBUFS) is retried, with a pause, until the deadline; any
        // other error ends at once.
        if (errnum != EAGAIN && errnum != ENOBUFS) break;
        if (steadyNowNs() >= deadline) break;
        pauseBeforeRetry();
    }
    // A failed send counts once, however many retries it took.
    sendErrors.fetch_add(1);
    return osFailure(errnum, "send on " + config.interfaceName);
}

// --- receive thread ----------------------------------------------------------

void SocketCanChannel::reportFailure(int errnum) {
    char buffer[128];
    // The GNU strerror_r returns the text to print, which may or may not be in buffer.
    const char* text = strerror_r(errnum, buffer, sizeof buffer);
    logger()->warn("{}: receive failed: {}", config.interfaceName, text);
    if (sink != nullptr) {
        // LinkError carries the errno as its value.
        const BusEvent event{BusEventKind::LinkError, steadyNowNs(), state.load(), static_cast<std::uint32_t>(errnum)};
        sink->onEvent(event);
    }
}

void SocketCanChannel::receiveLoop() {
    setThreadName(("rx-" + config.interfaceName).c_str());

    // An rxBatch of 0 means one message per call.
    const std::size_t batchSize = config.rxBatch == 0 ? 1 : config.rxBatch;
    // The kernel takes an unsigned count (and caps it far lower still).
    const unsigned callSize = batchSize > UINT_MAX ? UINT_MAX : static_cast<unsigned>(batchSize);
    // Value-initialised, and nothrow: out of memory ends the thread with one ENOMEM report instead
    // of an exception leaving the thread.
    std::unique_ptr<RxSlot[]> rxSlots{new (std::nothrow) RxSlot[batchSize]()};
    std::unique_ptr<struct mmsghdr[]> rxMsgs{new (std::nothrow) struct mmsghdr[batchSize]()};
    std::unique_ptr<CanFrame[]> frameBatch{new (std::nothrow) CanFrame[batchSize]()};
    if (!rxSlots || !rxMsgs || !frameBatch) {
        reportFailure(ENOMEM);
        return;
    }

    // The references tie the decode helpers to this channel's counters; the sink is filled in per
    // batch below.
    RxTargets targets{state, framesDropped, errorFrames, busOffCount, lastOverflowCount, nullptr};
    bool failureReported = false;
    for (;;) {
        struct pollfd waitFds[2] = {{socketFd, POLLIN, 0}, {eventFd, POLLIN, 0}};
        // Blocks until a frame or the stop signal; only EINTR is retried, and any other poll error
        // ends the thread.
        if (::poll(waitFds, 2, -1) < 0) {
            const int errnum = errno;
            if (errnum == EINTR) continue;
            if (!failureReported) reportFailure(errnum);
            return;
        }
        // Stop is checked before reading, so frames still queued are not delivered once stop has
        // been signalled.
        if (waitFds[1].revents & POLLIN) return;

        // msg_namelen, msg_controllen and msg_flags are written by the kernel, so every slot is
        // reset before each call.
        for (std::size_t k = 0; k < batchSize; ++k) {
            RxSlot& slot = rxSlots[k];
            slot.iov = {slot.frameBuffer.data(), kFdMtu};
            struct msghdr& header = rxMsgs[k].msg_hdr;
            header.msg_name = &slot.source;
            header.msg_namelen = sizeof slot.source;
            header.msg_iov = &slot.iov;
            header.msg_iovlen = 1;
            header.msg_control = slot.control;
            header.msg_controllen = sizeof slot.control;
            header.msg_flags = 0;
            rxMsgs[k].msg_len = 0;
        }

        // MSG_DONTWAIT takes only what is queued now, up to callSize messages; poll has already
        // reported data.
        const int received = ::recvmmsg(socketFd, rxMsgs.get(), callSize, MSG_DONTWAIT, nullptr);
        if (received < 0) {
            const int errnum = errno;
            // EAGAIN means nothing is queued, so the loop goes back to poll.
            if (errnum == EINTR || errnum == EAGAIN) continue;
            // One report per run of failures: the next successful receive clears failureReported.
            // Between attempts it waits 100 ms on eventFd, so stop still ends the thread.
            if (!failureReported) {
                reportFailure(errnum);
                failureReported = true;
            }
            struct pollfd stopFd = {eventFd, POLLIN, 0};
            if (::poll(&stopFd, 1, kReceiveRetryPauseMs) > 0) return;
            continue;
        }
        failureReported = false;
        // Both clocks are read once per batch, back to back. Example: realtime 1000 s and
        // monotonic 50 s give an offset of -950 s, which is added to each software stamp of the
        // batch.
        struct timespec realtime{};
        struct timespec monotonic{};
        (void)clock_gettime(CLOCK_REALTIME, &realtime);
        (void)clock_gettime(CLOCK_MONOTONIC, &monotonic);
        if (received == 0) continue;
        const std::int64_t clockOffsetNs =
            (static_cast<std::int64_t>(monotonic.tv_sec) - realtime.tv_sec) * 1'000'000'000 +
            (monotonic.tv_nsec - realtime.tv_nsec);

        targets.sink = sink;
        std::size_t frameCount = 0;
        for (int k = 0; k < received; ++k) {
            const struct msghdr& header = rxMsgs[k].msg_hdr;
            const std::size_t controlLength =
                header.msg_control == nullptr ? 0 : std::min<std::size_t>(header.msg_controllen, kControlBytes);
            const std::span<const std::uint8_t> control{rxSlots[k].control, controlLength};
            // Error frames take no slot of frameBatch: frameCount only advances for data and
            // remote frames.
            if (decodeMessage(targets, rxSlots[k].frameBuffer, rxMsgs[k].msg_len, control, clockOffsetNs, steadyNowNs,
                              frameBatch[frameCount]))
                ++frameCount;
        }
        if (frameCount > 0) {
            framesReceived.fetch_add(frameCount);
            // The whole batch goes to the sink in one call; frameBatch is overwritten by the next
            // batch.
            if (sink != nullptr) sink->onFrames(frameBatch.get(), frameCount);
        }
    }
}

}  // namespace

Result<std::unique_ptr<ICanChannel>> SocketCanAdapter::openChannel(const ChannelConfig& config) const {
    // Checked here, so a channel is only created for a usable configuration; the link itself is
    // not touched until open.
    if (config.interfaceName.empty()) return Error{ErrorCode::InvalidArgument, "no CAN interface given", 0};
    if (config.data && !config.fd) return Error{ErrorCode::InvalidArgument, "data bitrate requires CAN FD", 0};
    return std::unique_ptr<ICanChannel>{std::make_unique<SocketCanChannel>(config)};
}

}  // namespace ruvo::hal

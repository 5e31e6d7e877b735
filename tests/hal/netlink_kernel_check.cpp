// Link control against a real kernel with SocketCAN, run inside the test guest by
// netlink_kernel_check.sh:
//   netlink_kernel_check privileged     as root: vcan0 (up, MTU 16), vcan2 (down, MTU 72)
//                                       and vcan10 exist; makes an slcan link itself and
//                                       runs the unprivileged part under setpriv
//   netlink_kernel_check unprivileged <slcan>   without CAP_NET_ADMIN
// Prints one line per failed check and exits 1 when any failed.

#include <fcntl.h>
#include <linux/tty.h>
#include <net/if.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "hal/guidance.h"
#include "hal/interface_listing.h"
#include "hal/netlink.h"

namespace ruvo::hal {
namespace {

// Counts failed checks across all helpers. privileged and unprivileged turn any nonzero count into
// exit code 1.
int failures = 0;

// Records and prints a failure without stopping, so every later check still runs.
#define CHECK(condition)                                                              \
    do {                                                                              \
        if (!(condition)) {                                                           \
            ++failures;                                                               \
            std::printf("FAIL %s:%d: %s\n", __FILE__, __LINE__, #condition);          \
        }                                                                             \
    } while (0)

// Each operand is evaluated once into a reference, so side effects such as valueOr counting a
// failure happen only once before the comparison and the printout.
#define CHECK_EQ(a, b)                                                                \
    do {                                                                              \
        const auto& a_ = (a);                                                         \
        const auto& b_ = (b);                                                         \
        if (!(a_ == b_)) {                                                            \
            ++failures;                                                               \
            std::printf("FAIL %s:%d: %s == %s\n", __FILE__, __LINE__, #a, #b);        \
            printValues(a_, b_);                                                      \
        }                                                                             \
    } while (0)

template <typename A, typename B>
void printValues(const A& a, const B& b) {
    // Values are printed as strings when both sides convert to std::string. Integers, bools and
    // enums such as BusState are printed as numbers. Anything else gets only the FAIL line.
    if constexpr (requires { std::string(a); std::string(b); })
        std::printf("  got \"%s\"\n  want \"%s\"\n", std::string(a).c_str(), std::string(b).c_str());
    else if constexpr (std::is_integral_v<A> || std::is_enum_v<A>)
        std::printf("  got %lld want %lld\n", static_cast<long long>(a), static_cast<long long>(b));
}

// A failed Result is counted and reported, and a default T is returned so the caller's checks
// still run. A failed queryLink, for example, gives LinkInfo{}, whose fields then fail their own
// checks.
template <typename T>
T valueOr(Result<T> result, const char* what) {
    if (!result.ok()) {
        ++failures;
        std::printf("FAIL %s: %s\n", what, result.error().message.c_str());
        return T{};
    }
    return std::move(result).value();
}

void expectOk(Result<void> result, const char* what) {
    if (!result.ok()) {
        ++failures;
        std::printf("FAIL %s: %s\n", what, result.error().message.c_str());
    }
}

// Returns the command's standard output. If popen fails the result is empty, which ipSaysUp reads
// as not up. The exit status from pclose is not looked at.
std::string shell(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

// The flags word of `ip -o link show`, e.g. "<NOARP,UP,LOWER_UP>".
bool ipSaysUp(const std::string& name) {
    const std::string line = shell("ip -o link show dev " + name);
    const auto open = line.find('<');
    const auto close = line.find('>');
    if (open == std::string::npos || close == std::string::npos) return false;
    // Commas are added at both ends so that ",UP," matches only a whole flag. For example,
    // "<NOARP,UP,LOWER_UP>" becomes ",NOARP,UP,LOWER_UP,", which contains it, while LOWER_UP alone
    // would not.
    const std::string flags = "," + line.substr(open + 1, close - open - 1) + ",";
    return flags.find(",UP,") != std::string::npos;
}

// The path of the running binary. privileged uses it to start itself again, and hint uses it to
// build the expected text.
std::string selfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// The text addPermissionHint is expected to append, including this binary's own path, so the
// checks compare the whole message exactly.
std::string hint() {
    return ". Setting the bitrate needs the right CAP_NET_ADMIN; grant it once in a terminal, then start the "
           "program again: `sudo setcap cap_net_admin+ep " + selfPath() + "`";
}

// A link of kind "can" without hardware: the slcan line discipline on a pty. It lives
// as long as the pty's slave side stays open. The master side is drained, else the
// commands slcan writes when the link goes up are never taken and it times out.
struct SlcanLink {
    int master = -1;
    int slave = -1;
    std::string name;
    std::thread drain;

    // Setting the N_SLCAN discipline on the pty's slave makes the kernel create a link, and
    // SIOCGIFNAME on the slave reports its name. On the first failure it returns false and leaves
    // any open descriptors to the destructor; errno is what privileged then prints.
    bool attach() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) || ::unlockpt(master)) return false;
        slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
        int discipline = N_SLCAN;
        if (slave < 0 || ::ioctl(slave, TIOCSETD, &discipline) < 0) return false;
        char ifname[IFNAMSIZ] = {};
        if (::ioctl(slave, SIOCGIFNAME, ifname) < 0) return false;
        name = ifname;
        // The drain thread captures the descriptor by value and reads until read returns 0 or an
        // error.
        drain = std::thread([fd = master] {
            char buffer[256];
            while (::read(fd, buffer, sizeof buffer) > 0) {
            }
        });
        return true;
    }
    ~SlcanLink() {
        if (slave >= 0) {
            int discipline = N_TTY;
            ::ioctl(slave, TIOCSETD, &discipline);
            ::close(slave);  // the master's read then ends with EIO
        }
        // Joining before the master is closed keeps the thread from ever reading a closed or
        // reused descriptor.
        if (drain.joinable()) drain.join();
        if (master >= 0) ::close(master);
    }
};

// Expects the state the guest script set up. A vcan reply carries no CAN timing, control mode or
// state, so those fields keep their defaults.
void checkVcanQueries() {
    const LinkInfo vcan0 = valueOr(queryLink("vcan0"), "queryLink vcan0");
    CHECK_EQ(vcan0.kind, std::string("vcan"));
    CHECK_EQ(vcan0.ifIndex, static_cast<int>(if_nametoindex("vcan0")));
    CHECK(vcan0.up);
    CHECK_EQ(vcan0.mtu, 16u);
    CHECK(!vcan0.nominal);
    CHECK(!vcan0.data);
    CHECK_EQ(vcan0.ctrlMode, 0u);
    CHECK_EQ(vcan0.state, BusState::Unknown);

    const LinkInfo vcan2 = valueOr(queryLink("vcan2"), "queryLink vcan2");
    CHECK_EQ(vcan2.kind, std::string("vcan"));
    CHECK(!vcan2.up);
    CHECK_EQ(vcan2.mtu, 72u);
}

// The switch is checked both through queryLink and through ip, and switching up twice must
// succeed. vcan2 ends down, which unprivileged checks at its end.
void checkSwitching() {
    expectOk(setLinkUp("vcan2", true), "setLinkUp vcan2 up");
    CHECK(valueOr(queryLink("vcan2"), "queryLink vcan2").up);
    CHECK(ipSaysUp("vcan2"));
    expectOk(setLinkUp("vcan2", true), "setLinkUp vcan2 up again");
    expectOk(setLinkUp("vcan2", false), "setLinkUp vcan2 down");
    CHECK(!valueOr(queryLink("vcan2"), "queryLink vcan2").up);
    CHECK(!ipSaysUp("vcan2"));
}

void checkVcanRefusesTiming() {
    auto refused = configureLink("vcan0", LinkConfig{{500000, 875}, std::nullopt, false, false});
    CHECK(!refused.ok());
    // Returns early so that error() is never called on a successful result.
    if (refused.ok()) return;
    CHECK_EQ(refused.error().code, ErrorCode::Unsupported);
    CHECK_EQ(refused.error().osError, EOPNOTSUPP);
    // The kernel's EOPNOTSUPP maps to Unsupported and keeps its errno. The message gets the
    // "configure vcan0: " prefix in front of the netlink text.
    CHECK_EQ(refused.error().message, "configure vcan0: netlink request: " + std::string(std::strerror(EOPNOTSUPP)));
}

// No link named vcan99 exists in the guest, so all three calls fail on name resolution with
// NotFound and osError 0.
void checkMissing() {
    for (auto error : {queryLink("vcan99").error(), setLinkUp("vcan99", false).error(),
                       configureLink("vcan99", LinkConfig{}).error()}) {
        CHECK_EQ(error.code, ErrorCode::NotFound);
        CHECK_EQ(error.message, std::string("CAN interface 'vcan99' not found"));
        CHECK_EQ(error.osError, 0);
    }
}

// Walks the slcan link through accepted rates, a refused rate, a refused FD request, going up, a
// refused change while up, and going down. It leaves the link down at 125000, which unprivileged
// later expects to find unchanged.
void checkSlcan(const SlcanLink& slcan) {
    LinkInfo info = valueOr(queryLink(slcan.name), "queryLink slcan");
    CHECK_EQ(info.kind, std::string("can"));
    CHECK_EQ(info.mtu, 16u);
    CHECK(!info.up);

    expectOk(configureLink(slcan.name, LinkConfig{{500000, 0}, std::nullopt, false, false}), "configure 500000");
    info = valueOr(queryLink(slcan.name), "queryLink slcan");
    CHECK(info.nominal && info.nominal->bitrate == 500000u);
    // The configuration above left both fd and listen-only off, so neither control mode bit may be
    // set.
    CHECK_EQ(info.ctrlMode & (kCtrlModeFd | kCtrlModeListenOnly), 0u);

    expectOk(configureLink(slcan.name, LinkConfig{{125000, 0}, std::nullopt, false, false}), "configure 125000");
    info = valueOr(queryLink(slcan.name), "queryLink slcan");
    CHECK(info.nominal && info.nominal->bitrate == 125000u);

    // Not in slcan's fixed list of rates.
    auto outside = configureLink(slcan.name, LinkConfig{{123456, 0}, std::nullopt, false, false});
    CHECK(!outside.ok());
    if (!outside.ok()) {
        CHECK_EQ(outside.error().code, ErrorCode::InvalidArgument);
        CHECK_EQ(outside.error().message,
                 "configure " + slcan.name + ": netlink request: " + std::string(std::strerror(EINVAL)));
    }
    info = valueOr(queryLink(slcan.name), "queryLink slcan");
    CHECK(info.nominal && info.nominal->bitrate == 125000u);

    // slcan has no CAN FD. (The kernel writes the nominal timing before it looks at the
    // modes, so a refused request may still have changed it: same rate here.)
    auto fd = configureLink(slcan.name, LinkConfig{{125000, 0}, BitTiming{2000000, 0}, true, false});
    CHECK(!fd.ok());
    if (!fd.ok()) CHECK_EQ(fd.error().code, ErrorCode::Unsupported);

    // A running controller refuses new timing; up and down through the same calls.
    expectOk(setLinkUp(slcan.name, true), "setLinkUp slcan up");
    info = valueOr(queryLink(slcan.name), "queryLink slcan");
    CHECK(info.up);
    // Once up, the slcan link reports ErrorActive, where vcan reported Unknown.
    CHECK_EQ(info.state, BusState::ErrorActive);
    auto busy = configureLink(slcan.name, LinkConfig{{500000, 0}, std::nullopt, false, false});
    CHECK(!busy.ok());
    if (!busy.ok()) CHECK_EQ(busy.error().osError, EBUSY);
    info = valueOr(queryLink(slcan.name), "queryLink slcan");
    CHECK(info.nominal && info.nominal->bitrate == 125000u);
    expectOk(setLinkUp(slcan.name, false), "setLinkUp slcan down");
    CHECK(!valueOr(queryLink(slcan.name), "queryLink slcan").up);
}

std::string ipKind(const std::string& name) {
    const std::string line = shell("ip -d -o link show dev " + name);
    for (const char* kind : {" vcan ", " can "})
        if (line.find(kind) != std::string::npos) return std::string(kind).substr(1, std::strlen(kind) - 2);
    return {};
}

void checkListing(const SlcanLink& slcan) {
    // Lists the interfaces from sysfs, using queryLink for each one. Every listed interface must
    // have sysfs type 280 and a description equal to ip's kind, and isVirtual is true for anything
    // but "can".
    const auto listed = valueOr(listCanInterfaces("/sys/class/net", queryLink), "listCanInterfaces");
    std::vector<std::string> names;
    for (const auto& info : listed) {
        names.push_back(info.name);
        std::ifstream type("/sys/class/net/" + info.name + "/type");
        int value = 0;
        type >> value;
        CHECK_EQ(value, 280);
        CHECK_EQ(info.description, ipKind(info.name));  // none of these has a device driver
        CHECK_EQ(info.isVirtual, info.description != "can");
    }
    // Exactly these four names are expected, in this order. Any other interface in the listing, or
    // a different order, fails the check.
    CHECK((names == std::vector<std::string>{slcan.name, "vcan0", "vcan10", "vcan2"}));
    for (const auto& n : names) std::printf("  listed %s\n", n.c_str());
}

// The order matters. checkSwitching leaves vcan2 down, checkSlcan leaves the slcan link down at
// 125000, and the unprivileged child runs while slcan is still attached, because the link lives
// only while the slave descriptor is open.
int privileged() {
    checkVcanQueries();
    checkSwitching();
    checkVcanRefusesTiming();
    checkMissing();
    SlcanLink slcan;
    if (!slcan.attach()) {
        std::printf("FAIL cannot attach slcan: %s\n", std::strerror(errno));
        return 1;
    }
    checkSlcan(slcan);
    checkListing(slcan);
    // While this process keeps the slcan link, the same changes without CAP_NET_ADMIN.
    const std::string self = selfPath();
    // setpriv runs the child as uid and gid 65534 with no supplementary groups, so it has no
    // CAP_NET_ADMIN.
    const char* command[] = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                             self.c_str(), "unprivileged", slcan.name.c_str(), nullptr};
    // Flushing first makes the parent's lines appear before the child's on the shared stdout.
    std::fflush(stdout);
    pid_t child = -1;
    int status = 0;
    // A spawn error, a wait that returns another pid, an abnormal exit or a nonzero status each
    // count as one failure.
    if (::posix_spawnp(&child, "setpriv", nullptr, nullptr, const_cast<char**>(command), environ) != 0 ||
        ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ++failures;
        std::printf("FAIL unprivileged run\n");
    }
    return failures ? 1 : 0;
}

// Queries succeed, and every change fails with EPERM mapped to PermissionDenied. addPermissionHint
// appends hint() and keeps osError, and at the end every link is still as privileged left it.
int unprivileged(const std::string& slcan) {
    // Queries need no capability.
    CHECK(valueOr(queryLink("vcan0"), "queryLink vcan0").up);

    const std::string eperm = std::strerror(EPERM);
    auto down = setLinkUp("vcan0", false);
    CHECK(!down.ok());
    if (!down.ok()) {
        CHECK_EQ(down.error().code, ErrorCode::PermissionDenied);
        CHECK_EQ(down.error().osError, EPERM);
        CHECK_EQ(down.error().message, "set vcan0 down: netlink request: " + eperm);
        // down is not used after this point, so moving its error into addPermissionHint is fine.
        const Error hinted = addPermissionHint(std::move(down).error());
        CHECK_EQ(hinted.message, "set vcan0 down: netlink request: " + eperm + hint());
        CHECK_EQ(hinted.osError, EPERM);
    }
    auto up = setLinkUp("vcan2", true);
    CHECK(!up.ok());
    if (!up.ok()) CHECK_EQ(up.error().message, "set vcan2 up: netlink request: " + eperm);

    auto configure = configureLink("vcan0", LinkConfig{{500000, 875}, std::nullopt, false, false});
    CHECK(!configure.ok());
    if (!configure.ok()) {
        CHECK_EQ(configure.error().code, ErrorCode::PermissionDenied);
        const Error hinted = addPermissionHint(std::move(configure).error());
        CHECK_EQ(hinted.message, "configure vcan0: netlink request: " + eperm + hint());
    }

    // The slcan link: its timing stays as it was.
    auto slcanDown = setLinkUp(slcan, false);
    CHECK(!slcanDown.ok());
    if (!slcanDown.ok()) {
        CHECK_EQ(slcanDown.error().code, ErrorCode::PermissionDenied);
        const Error hinted = addPermissionHint(std::move(slcanDown).error());
        CHECK_EQ(hinted.message, "set " + slcan + " down: netlink request: " + eperm + hint());
    }
    auto slcanTiming = configureLink(slcan, LinkConfig{{500000, 0}, std::nullopt, false, false});
    CHECK(!slcanTiming.ok());
    if (!slcanTiming.ok()) {
        CHECK_EQ(slcanTiming.error().code, ErrorCode::PermissionDenied);
        CHECK_EQ(slcanTiming.error().osError, EPERM);
        const Error hinted = addPermissionHint(std::move(slcanTiming).error());
        CHECK_EQ(hinted.message, "configure " + slcan + ": netlink request: " + eperm + hint());
    }
    // The refused configure above must not have touched the rate: checkSlcan left it at 125000.
    const LinkInfo info = valueOr(queryLink(slcan), "queryLink slcan");
    CHECK(info.nominal);
    if (info.nominal) CHECK_EQ(info.nominal->bitrate, 125000u);

    CHECK(valueOr(queryLink("vcan0"), "queryLink vcan0").up);
    CHECK(!valueOr(queryLink("vcan2"), "queryLink vcan2").up);
    return failures ? 1 : 0;
}

}  // namespace
}  // namespace ruvo::hal

// Exits with 2 and prints usage for an unknown mode, or for unprivileged without a link name. The
// last line is always PASS or FAIL followed by the mode, which is empty when no argument was
// given.
int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    int rc = 2;
    if (mode == "privileged") rc = ruvo::hal::privileged();
    else if (mode == "unprivileged" && argc > 2) rc = ruvo::hal::unprivileged(argv[2]);
    else std::fprintf(stderr, "usage: netlink_kernel_check privileged | unprivileged <slcan link>\n");
    std::printf("%s %s\n", rc == 0 ? "PASS" : "FAIL", mode.c_str());
    return rc;
}

/*
 * Runs the three link operations over route netlink. Each one resolves the interface name to an
 * index, opens its own NetlinkSocket, builds its request with the message builders and hands it to
 * transact. queryLink passes a reply vector and parses the copied message into a LinkInfo.
 * setLinkUp and configureLink only wait for the acknowledgement and prefix any exchange error with
 * the operation and interface name.
 */
#include "hal/netlink.h"

#include <net/if.h>

#include <vector>

#include "hal/netlink_message.h"
#include "hal/netlink_socket.h"

namespace ruvo::hal {
namespace {

// Prepends to the message in place and returns the same Error, so its code and errno are kept.
Error withPrefix(std::string prefix, Error&& error) {
    error.message = std::move(prefix) + error.message;
    return std::move(error);
}

}  // namespace

Result<int> resolveIfIndex(const std::string& name) {
    const unsigned index = ::if_nametoindex(name.c_str());
    if (index == 0) return Error{ErrorCode::NotFound, "CAN interface '" + name + "' not found", 0};
    return static_cast<int>(index);
}

Result<LinkInfo> queryLink(const std::string& name) {
    const int index = RUVO_TRY(resolveIfIndex(name));
    auto socket = RUVO_TRY(NetlinkSocket::open());
    auto request = buildGetLinkRequest(index);
    std::vector<std::uint8_t> reply;
    RUVO_TRY(socket.transact(request, &reply));
    return parseLinkReply(reply);
}

Result<void> setLinkUp(const std::string& name, bool up) {
    const int index = RUVO_TRY(resolveIfIndex(name));
    auto socket = RUVO_TRY(NetlinkSocket::open());
    auto request = buildSetLinkUpRequest(index, up);
    if (auto result = socket.transact(request, nullptr); !result.ok())
        return withPrefix("set " + name + (up ? " up: " : " down: "), std::move(result).error());
    return {};
}

Result<void> configureLink(const std::string& name, const LinkConfig& config) {
    const int index = RUVO_TRY(resolveIfIndex(name));
    // Checked before any socket opens, so a data timing without FD fails without a kernel
    // exchange.
    if (config.data && !config.fd) return Error{ErrorCode::InvalidArgument, "data bit timing requires CAN FD", 0};
    auto socket = RUVO_TRY(NetlinkSocket::open());
    auto request = buildConfigureRequest(index, config);
    if (auto result = socket.transact(request, nullptr); !result.ok())
        return withPrefix("configure " + name + ": ", std::move(result).error());
    return {};
}

}  // namespace ruvo::hal

/*
 * Builds error messages that tell the user what command to run. A missing interface gets either
 * the ip commands that create a vcan link or a hint to list links, and a permission failure gets a
 * setcap line naming this executable.
 */
#include "hal/guidance.h"

#include <filesystem>
#include <system_error>

namespace ruvo::hal {

Error interfaceNotFoundError(const std::string& name) {
    std::string message;
    // Any name starting with "vcan", such as vcan0, is treated as virtual; mtu 72 lets the link
    // carry CAN FD frames.
    if (name.size() >= 4 && name.compare(0, 4, "vcan") == 0) {
        message = "virtual CAN interface '" + name +
                  "' does not exist. Create it in a terminal: `sudo modprobe vcan && sudo ip link add dev " + name +
                  " type vcan && sudo ip link set " + name + " mtu 72 up`";
    } else {
        message = "CAN interface '" + name + "' not found: is the adapter connected? `ip -br link` lists the interfaces";
    }
    return Error{ErrorCode::NotFound, std::move(message), 0};
}

Error addPermissionHint(Error&& error) {
    if (error.code != ErrorCode::PermissionDenied) return std::move(error);
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    // When /proc/self/exe cannot be read, the command shows a placeholder instead of a path.
    const std::string program = ec ? std::string{"<program>"} : self.string();
    error.message += ". Setting the bitrate needs the right CAP_NET_ADMIN; grant it once in a terminal, then start the "
                     "program again: `sudo setcap cap_net_admin+ep " +
                     program + "`";
    return std::move(error);
}

}  // namespace ruvo::hal

#include "hal/socketcan_adapter.h"

#include "hal/interface_listing.h"
#include "hal/netlink.h"

// openChannel lives with the channel it creates, in socketcan_channel.cpp.

namespace ruvo::hal {

std::string SocketCanAdapter::name() const { return "SocketCAN"; }

Result<std::vector<InterfaceInfo>> SocketCanAdapter::listInterfaces() const {
    return listCanInterfaces("/sys/class/net", queryLink);
}

}  // namespace ruvo::hal

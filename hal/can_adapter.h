#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "hal/can_channel.h"
#include "hal/channel_config.h"
#include "hal/interface_info.h"

namespace ruvo::hal {

// A source of channels for one kind of hardware.
class ICanAdapter {
public:
    virtual ~ICanAdapter() = default;
    virtual std::string name() const = 0;
    // Sorted by name.
    virtual Result<std::vector<InterfaceInfo>> listInterfaces() const = 0;
    // A new channel, not yet open; touches no device.
    virtual Result<std::unique_ptr<ICanChannel>> openChannel(const ChannelConfig& config) const = 0;
};

}  // namespace ruvo::hal

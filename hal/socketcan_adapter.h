#pragma once

#include "hal/can_adapter.h"

namespace ruvo::hal {

// The ICanAdapter of Linux SocketCAN; stateless.
class SocketCanAdapter final : public ICanAdapter {
public:
    std::string name() const override;
    Result<std::vector<InterfaceInfo>> listInterfaces() const override;
    Result<std::unique_ptr<ICanChannel>> openChannel(const ChannelConfig& config) const override;
};

}  // namespace ruvo::hal

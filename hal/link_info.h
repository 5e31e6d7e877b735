#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "hal/bit_timing.h"
#include "hal/bus_state.h"

namespace ruvo::hal {

// CAN_CTRLMODE_* bits of LinkInfo::ctrlMode that we act on.
inline constexpr std::uint32_t kCtrlModeListenOnly = 0x02;
inline constexpr std::uint32_t kCtrlModeFd = 0x20;

// A link as route netlink reports it.
struct LinkInfo {
    std::string kind;                 // IFLA_INFO_KIND: "can", "vcan", ...; empty when not reported
    std::int32_t ifIndex = 0;
    bool up = false;                  // IFF_UP
    std::uint32_t mtu = 0;            // IFLA_MTU; 16 classic, 72 CAN FD
    std::optional<BitTiming> nominal; // IFLA_CAN_BITTIMING
    std::optional<BitTiming> data;    // IFLA_CAN_DATA_BITTIMING
    std::uint32_t ctrlMode = 0;       // flags of IFLA_CAN_CTRLMODE
    BusState state = BusState::Unknown;  // IFLA_CAN_STATE
};

// What configureLink writes to a CAN controller.
struct LinkConfig {
    BitTiming nominal;
    std::optional<BitTiming> data;  // only with fd
    bool fd = false;
    bool listenOnly = false;
};

}  // namespace ruvo::hal

#pragma once

#include <string>

namespace ruvo::hal {

// One entry of ICanAdapter::listInterfaces.
struct InterfaceInfo {
    std::string name;
    std::string description;  // link kind, then " (<driver>)" when the interface has a device
    bool isVirtual = false;   // kind other than "can"; false when the link query failed
};

}  // namespace ruvo::hal

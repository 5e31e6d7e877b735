#pragma once

#include <string>

#include "core/result.h"
#include "hal/link_info.h"

namespace ruvo::hal {

// Each operation resolves the name, opens its own route-netlink socket for one
// request and closes it before returning.

// if_nametoindex; NotFound "CAN interface '<name>' not found" when there is none.
Result<int> resolveIfIndex(const std::string& name);

Result<LinkInfo> queryLink(const std::string& name);

// Errors of the exchange read "set <name> up: ..." / "set <name> down: ...".
Result<void> setLinkUp(const std::string& name, bool up);

// Errors of the exchange read "configure <name>: ...".
Result<void> configureLink(const std::string& name, const LinkConfig& config);

}  // namespace ruvo::hal

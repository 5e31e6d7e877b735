#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/result.h"
#include "hal/interface_info.h"
#include "hal/link_info.h"

namespace ruvo::hal {

using LinkQuery = std::function<Result<LinkInfo>(const std::string& name)>;

// The CAN interfaces (sysfs type 280) under a class/net directory such as
// /sys/class/net, each described by its link kind from `query` and its driver,
// sorted by name. IoError "cannot list <root>: ..." when the directory cannot be read.
Result<std::vector<InterfaceInfo>> listCanInterfaces(const std::filesystem::path& root, const LinkQuery& query);

}  // namespace ruvo::hal

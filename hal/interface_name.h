#pragma once

#include <string_view>

#include "core/result.h"

namespace ruvo::hal {

// Refuses, with InvalidArgument and a message that says what is wrong, a name the
// kernel never gives an interface: empty, 16 bytes or more, "." or "..", or with
// '/', ':' or a byte the kernel takes for white space. Any other name may exist.
Result<void> checkInterfaceName(std::string_view name);

}  // namespace ruvo::hal

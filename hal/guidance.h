#pragma once

#include <string>

#include "core/error.h"

namespace ruvo::hal {

// NotFound with the shell command that creates a vcan link, or that lists interfaces.
Error interfaceNotFoundError(const std::string& name);

// A PermissionDenied error gains the setcap command for this executable; others pass unchanged.
Error addPermissionHint(Error&& error);

}  // namespace ruvo::hal

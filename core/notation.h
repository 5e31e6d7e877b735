#pragma once

#include <string>
#include <string_view>

#include "core/can_frame.h"
#include "core/result.h"

namespace ruvo {

// Cansend notation: "123#1122", "12345678#11", "123##1AABB", "123#R", "123#R3".
// The frame is validated; on failure the message quotes the text and names the reason.
Result<CanFrame> parseFrame(std::string_view text);

// "invalid CAN frame '<text>': <reason>", code InvalidArgument.
Error frameParseError(std::string_view text, std::string_view reason);

// Upper-case hexadecimal, no separators; one allocation.
std::string formatFrame(const CanFrame& frame);

}  // namespace ruvo

// Whatever a netlink peer sends: the datagram walk and the link-reply parse read
// nothing outside the input and always end; a copied reply is one whole message
// that the parse then reads as well.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "hal/netlink_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input{data, size};
    (void)ruvo::hal::parseLinkReply(input);
    (void)ruvo::hal::walkDatagram(input, 1, nullptr);
    std::vector<std::uint8_t> reply;
    const auto outcome = ruvo::hal::walkDatagram(input, 1, &reply);
    if (outcome && outcome->ok() && !reply.empty()) {
        std::uint32_t length;
        std::memcpy(&length, reply.data(), sizeof length);
        if (length != reply.size() || reply.size() > size) std::abort();
        (void)ruvo::hal::parseLinkReply(reply);
    }
    return 0;
}

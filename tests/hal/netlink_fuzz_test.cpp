/*
 * Feeds parseLinkReply and walkDatagram random and mutated netlink input to check that neither
 * reads outside its buffer. corpus builds well-formed seeds with the wire helpers, and mutate
 * applies one to six random edits to a copy of a seed. exercise copies every input into an
 * ExactBuffer, parses it as a link reply, and walks it for sequence numbers 0 to 2. When a walk
 * hands back a reply, that reply's length is checked and it is parsed again from an exact buffer
 * of its own. Both tests use fixed seeds, so every run sees the same inputs.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>

#include "hal/netlink_message.h"
#include "netlink_wire.h"

// Random and mutated replies and datagrams. Each input lives in a heap block of
// exactly its size, so that AddressSanitizer reports any read past its end.

namespace ruvo::hal {
namespace {

using namespace wire;

// There are five seeds: a "can" link with nominal and data timing, a control mode and a state, a
// "vcan" link, and three datagrams that mix error messages with link messages.
std::vector<Bytes> corpus() {
    const Bytes canData = attr(IFLA_INFO_DATA, cat({
        attr(IFLA_CAN_BITTIMING, timing(500000, 875)),
        attr(IFLA_CAN_DATA_BITTIMING, timing(2000000, 750)),
        attr(IFLA_CAN_CTRLMODE, ctrlMode(0x22, 0x20)),
        attr(IFLA_CAN_STATE, u32(1)),
    }));
    const Bytes can = newLink(3, 1, cat({attr(IFLA_MTU, u32(72)),
                                         attr(IFLA_LINKINFO, cat({attr(IFLA_INFO_KIND, text("can")), canData})),
                                         attr(IFLA_IFNAME, text("can0\0"))}));
    const Bytes vcan = newLink(4, 0, cat({attr(IFLA_LINKINFO, attr(IFLA_INFO_KIND, text("vcan\0"))), attr(IFLA_MTU, u32(16))}));
    return {
        can,
        vcan,
        datagram({errorMessage(-1, 2), can}),
        datagram({newLink(1, 0, {}, 9), errorMessage(0, 1)}),
        datagram({errorMessage(-19, 1), vcan}),
    };
}

class ExactBuffer {
public:
    // new[] gets at least one byte, so empty input still allocates. size_ stays 0, so span()
    // reports the input as empty.
    explicit ExactBuffer(const Bytes& bytes) : data_(new std::uint8_t[bytes.size() ? bytes.size() : 1]), size_(bytes.size()) {
        if (!bytes.empty()) std::memcpy(data_.get(), bytes.data(), bytes.size());
    }
    std::span<const std::uint8_t> span() const { return {data_.get(), size_}; }

private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_;
};

void exercise(const Bytes& input) {
    const ExactBuffer buffer(input);
    const auto bytes = buffer.span();
    (void)parseLinkReply(bytes);
    // Each sequence number is walked twice, first without a reply vector and then with one, so
    // both paths of walkDatagram see every input.
    for (std::uint32_t seq : {0u, 1u, 2u}) {
        (void)walkDatagram(bytes, seq, nullptr);
        Bytes reply;
        auto outcome = walkDatagram(bytes, seq, &reply);
        // A reply from a successful walk must be one whole message from inside the input. Its
        // host-order nlmsg_len must equal its size, and it can be no larger than the datagram it
        // came from.
        if (outcome && outcome->ok() && !reply.empty()) {
            std::uint32_t len;
            std::memcpy(&len, reply.data(), 4);
            ASSERT_EQ(len, reply.size());
            ASSERT_LE(reply.size(), bytes.size());
            const ExactBuffer copy(reply);
            (void)parseLinkReply(copy.span());
        }
    }
}

// Values that sit on the bounds of the length checks.
std::uint32_t interesting(std::mt19937& rng) {
    static constexpr std::uint32_t values[] = {0, 1, 2, 3, 4, 5, 7, 8, 12, 15, 16, 17, 19, 20, 31, 32, 33, 35, 36,
                                               0x7FFF, 0x8000, 0xFFFF, 0x10000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
    return values[rng() % std::size(values)];
}

// b is taken by value, so the seeds stay intact. The edit kinds are: flip one bit, write a 16-bit
// or 32-bit boundary value, truncate, append 0 to 15 random bytes, or overwrite one byte.
Bytes mutate(Bytes b, std::mt19937& rng) {
    const int edits = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < edits; ++i) {
        switch (rng() % 6) {
        case 0:
            if (!b.empty()) b[rng() % b.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
            break;
        case 1:
            if (b.size() >= 2) {
                const auto v = static_cast<std::uint16_t>(interesting(rng));
                // The offset is at most size − 2, so the two-byte write ends inside b. For
                // example, size 5 allows offsets 0 to 3.
                std::memcpy(b.data() + rng() % (b.size() - 1), &v, 2);
            }
            break;
        case 2:
            if (b.size() >= 4) {
                const auto v = interesting(rng);
                std::memcpy(b.data() + rng() % (b.size() - 3), &v, 4);
            }
            break;
        // Taking the modulus of size + 1 keeps it nonzero for an empty vector, and it lets the
        // length stay unchanged.
        case 3: b.resize(rng() % (b.size() + 1)); break;
        case 4:
            for (int n = static_cast<int>(rng() % 16); n > 0; --n) b.push_back(static_cast<std::uint8_t>(rng()));
            break;
        case 5:
            if (!b.empty()) b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
            break;
        }
    }
    return b;
}

TEST(NetlinkFuzz, MutatedRepliesAndDatagramsStayInsideTheirBuffers) {
    std::mt19937 rng(20240611);
    const auto seeds = corpus();
    // Seeds are taken in turn by round, so each of the five gets 8000 of the 40000 rounds.
    for (int round = 0; round < 40000; ++round) {
        exercise(mutate(seeds[static_cast<std::size_t>(round) % seeds.size()], rng));
        // An ASSERT inside exercise only returns from exercise, so the test stops here at the
        // first fatal failure.
        if (HasFatalFailure()) return;
    }
}

TEST(NetlinkFuzz, RandomBytesStayInsideTheirBuffers) {
    std::mt19937 rng(7);
    for (int round = 0; round < 20000; ++round) {
        Bytes b(rng() % 160);
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
        // Give a good share of inputs a plausible head so the walks get past it.
        if (b.size() >= 16 && rng() % 2) {
            // Two thirds of the time the length word matches the buffer, and otherwise it is a
            // boundary value. The sequence number is drawn from the same 0 to 2 that exercise
            // walks for.
            const std::uint32_t len = rng() % 3 ? static_cast<std::uint32_t>(b.size()) : interesting(rng);
            std::memcpy(b.data(), &len, 4);
            const std::uint16_t type = rng() % 2 ? RTM_NEWLINK : NLMSG_ERROR;
            std::memcpy(b.data() + 4, &type, 2);
            const std::uint32_t seq = rng() % 3;
            std::memcpy(b.data() + 8, &seq, 4);
        }
        exercise(b);
        if (HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace ruvo::hal

/*
 * Times the library's frame parser and formatter against hand-written baselines that do the same
 * hex work with fewer steps, over three texts: a classic 8-byte frame, an extended 4-byte frame
 * and a 64-byte FD frame. Each benchmark takes an index from 0 to 2 that picks both the text in
 * kTexts and its label in kNames, so the two arrays must keep the same order and length. The
 * format benchmarks parse their frame once before timing, so only the formatting is measured.
 */
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/notation.h"

namespace {

// The FD text carries four 32-digit pieces, 128 hex digits or 64 bytes, which is the largest FD
// payload.
const char* const kTexts[] = {
    "123#1122334455667788",
    "12345678#11223344",
    "123##1" "00112233445566778899AABBCCDDEEFF" "00112233445566778899AABBCCDDEEFF"
           "00112233445566778899AABBCCDDEEFF" "00112233445566778899AABBCCDDEEFF",
};
const char* const kNames[] = {"classic8", "extended4", "fd64"};

void BM_parseFrame(benchmark::State& state) {
    const std::string_view text = kTexts[state.range(0)];
    for (auto _ : state) {
        auto frame = ruvo::parseFrame(text);
        benchmark::DoNotOptimize(frame);
    }
    state.SetLabel(kNames[state.range(0)]);
}

// The least a parser must do: turn the same hex digits into bytes, no checks.
void BM_bareHexDecode(benchmark::State& state) {
    const std::string_view text = kTexts[state.range(0)];
    // Built once, on first use: it maps every byte to its hex digit value and anything else to 0,
    // so bad input goes through with no check.
    static const auto table = [] {
        std::array<std::uint8_t, 256> t{};
        for (int c = 0; c < 256; ++c)
            t[c] = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : 0;
        return t;
    }();
    for (auto _ : state) {
        ruvo::CanFrame frame;
        const std::size_t hash = text.find('#');
        // Each digit before '#' shifts the identifier four bits: "123" gives 0x123 and "12345678"
        // gives 0x12345678.
        for (std::size_t i = 0; i < hash; ++i) frame.id = frame.id * 16 + table[static_cast<unsigned char>(text[i])];
        std::size_t pos = hash + 1, n = 0;
        // For the FD text, the second '#' and the digit after it are stepped over, so pos lands on
        // the first payload digit; flags are never set here.
        if (text[pos] == '#') pos += 2;
        // Digits are read in pairs while pos + 1 < size: 16 digits give n = 8 and 128 give n = 64.
        for (; pos + 1 < text.size(); pos += 2)
            frame.data[n++] = static_cast<std::uint8_t>(table[static_cast<unsigned char>(text[pos])] * 16 +
                                                        table[static_cast<unsigned char>(text[pos + 1])]);
        frame.len = static_cast<std::uint8_t>(n);
        benchmark::DoNotOptimize(frame);
    }
    state.SetLabel(kNames[state.range(0)]);
}

void BM_formatFrame(benchmark::State& state) {
    // Parsed once, outside the timed loop; value() assumes the text parses.
    const ruvo::CanFrame frame = ruvo::parseFrame(kTexts[state.range(0)]).value();
    for (auto _ : state) {
        std::string text = ruvo::formatFrame(frame);
        benchmark::DoNotOptimize(text);
    }
    state.SetLabel(kNames[state.range(0)]);
}

// The usual way to print the same text: snprintf into a stack buffer, no allocation.
void BM_bareSnprintf(benchmark::State& state) {
    const ruvo::CanFrame frame = ruvo::parseFrame(kTexts[state.range(0)]).value();
    for (auto _ : state) {
        char buffer[160];
        // The identifier width follows the Extended flag that parseFrame set: three digits for
        // 0x123, eight for 0x12345678; snprintf's return moves n to the end of what it wrote.
        int n = std::snprintf(buffer, sizeof buffer, frame.has(ruvo::FrameFlags::Extended) ? "%08X#" : "%03X#", frame.id);
        if (frame.has(ruvo::FrameFlags::Fd)) n += std::snprintf(buffer + n, sizeof buffer - n, "#1");
        for (std::size_t i = 0; i < frame.len; ++i) n += std::snprintf(buffer + n, sizeof buffer - n, "%02X", frame.data[i]);
        benchmark::DoNotOptimize(buffer);
    }
    state.SetLabel(kNames[state.range(0)]);
}

// The least a formatter must do: the same hex digits into a stack buffer, with
// no allocation and no checks.
void BM_bareHexEncode(benchmark::State& state) {
    const ruvo::CanFrame frame = ruvo::parseFrame(kTexts[state.range(0)]).value();
    static constexpr char digits[] = "0123456789ABCDEF";
    for (auto _ : state) {
        char buffer[160];
        char* out = buffer;
        const int idDigits = frame.has(ruvo::FrameFlags::Extended) ? 8 : 3;
        // Nibbles go out from the highest: for three digits d runs 2, 1, 0, so 0x123 gives '1',
        // '2', '3'.
        for (int d = idDigits - 1; d >= 0; --d) *out++ = digits[(frame.id >> (4 * d)) & 0xF];
        *out++ = '#';
        if (frame.has(ruvo::FrameFlags::Fd)) {
            *out++ = '#';
            *out++ = '1';
        }
        for (std::size_t i = 0; i < frame.len; ++i) {
            *out++ = digits[frame.data[i] >> 4];
            *out++ = digits[frame.data[i] & 0xF];
        }
        // Both the buffer and the end pointer are passed, so the compiler cannot drop the stores
        // as unused.
        benchmark::DoNotOptimize(buffer);
        benchmark::DoNotOptimize(out);
    }
    state.SetLabel(kNames[state.range(0)]);
}

// DenseRange(0, 2) runs each benchmark with index 0, 1 and 2, one run per text.
BENCHMARK(BM_parseFrame)->DenseRange(0, 2);
BENCHMARK(BM_bareHexDecode)->DenseRange(0, 2);
BENCHMARK(BM_formatFrame)->DenseRange(0, 2);
BENCHMARK(BM_bareSnprintf)->DenseRange(0, 2);
BENCHMARK(BM_bareHexEncode)->DenseRange(0, 2);

}  // namespace

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/notation.h"
#include "tools/candump/print_sink.h"

namespace {

constexpr std::size_t kBatch = 64;
const char* const kName = "vcan0";

// A batch as the receive thread hands it over: 64 frames, 100 us apart, 1 s after
// the first item (so the time field has all its digits), payload kind by argument.
std::vector<ruvo::CanFrame> makeBatch(int kind) {
    std::vector<ruvo::CanFrame> frames;
    for (std::size_t i = 0; i < kBatch; ++i) {
        ruvo::CanFrame frame = ruvo::parseFrame(kind == 0 ? "123#1122334455667788" : kind == 1 ? "12345678#DEADBEEF"
                                                : "123##1" "00112233445566778899AABBCCDDEEFF" "00112233445566778899AABBCCDDEEFF"
                                                  "00112233445566778899AABBCCDDEEFF" "00112233445566778899AABBCCDDEEFF")
                                   .value();
        frame.id += static_cast<std::uint32_t>(i);
        frame.data[0] = static_cast<std::uint8_t>(i);
        frame.timestampNs = 1'000'000'000 + static_cast<std::int64_t>(i) * 100'000;
        frames.push_back(frame);
    }
    return frames;
}
const char* const kKinds[] = {"classic8", "extended4", "fd64"};

// Points standard output (descriptor and FILE) at `path` for the scope, fully
// buffered as it is when ruvo-candump writes to a file or a pipe; the
// benchmark's own report goes to the saved descriptor afterwards.
class StdoutTo {
public:
    explicit StdoutTo(const char* path) : saved(dup(STDOUT_FILENO)), lineBuffered(isatty(STDOUT_FILENO)) {
        std::fflush(stdout);
        const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDOUT_FILENO);
        close(fd);
        std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
    }
    ~StdoutTo() {
        std::fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);
        if (lineBuffered) std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    }
    StdoutTo(const StdoutTo&) = delete;
    StdoutTo& operator=(const StdoutTo&) = delete;

private:
    int saved;
    bool lineBuffered;
};

// The least code that prints the same lines: snprintf of the time and name,
// a hex loop for the frame text, one fwrite and one flush per batch.
void bareLines(const ruvo::CanFrame* frames, std::size_t count, std::int64_t baseNs) {
    static const char hex[] = "0123456789ABCDEF";
    char buffer[kBatch * 192];
    std::size_t n = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const ruvo::CanFrame& f = frames[i];
        n += static_cast<std::size_t>(std::snprintf(buffer + n, sizeof buffer - n, "(%14.6f) %s  ",
                                                    static_cast<double>(f.timestampNs - baseNs) / 1e9, kName));
        const int digits = f.has(ruvo::FrameFlags::Extended) ? 8 : 3;
        for (int d = digits; d-- > 0;) buffer[n++] = hex[(f.id >> (4 * d)) & 0xF];
        buffer[n++] = '#';
        if (f.has(ruvo::FrameFlags::Fd)) {
            buffer[n++] = '#';
            buffer[n++] = static_cast<char>('0' + (f.has(ruvo::FrameFlags::Brs) ? 1 : 0) + (f.has(ruvo::FrameFlags::Esi) ? 2 : 0));
        }
        for (std::size_t b = 0; b < f.len; ++b) {
            buffer[n++] = hex[f.data[b] >> 4];
            buffer[n++] = hex[f.data[b] & 0xF];
        }
        buffer[n++] = '\n';
    }
    if (n != 0) std::fwrite(buffer, 1, n, stdout);
    std::fflush(stdout);
}

std::string readFile(const char* path) {
    std::string text;
    if (FILE* file = std::fopen(path, "r")) {
        char chunk[4096];
        for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;) text.append(chunk, got);
        std::fclose(file);
    }
    return text;
}

// The two must print the same bytes, or the ratio means nothing.
bool sameText(const std::vector<ruvo::CanFrame>& frames) {
    char sinkPath[] = "/tmp/ruvo-bench-sink-XXXXXX";
    char barePath[] = "/tmp/ruvo-bench-bare-XXXXXX";
    close(mkstemp(sinkPath));
    close(mkstemp(barePath));
    {
        StdoutTo to{sinkPath};
        ruvo::PrintSink sink{kName, false};
        ruvo::CanFrame first = frames[0];
        first.timestampNs = 0;
        sink.onFrames(&first, 1);
        sink.onFrames(frames.data(), frames.size());
    }
    {
        StdoutTo to{barePath};
        bareLines(frames.data(), 0, 0);
        std::printf("(%14.6f) %s  %s\n", 0.0, kName, ruvo::formatFrame(frames[0]).c_str());
        bareLines(frames.data(), frames.size(), 0);
    }
    const bool same = readFile(sinkPath) == readFile(barePath);
    unlink(sinkPath);
    unlink(barePath);
    return same;
}

void BM_printSinkBatch(benchmark::State& state) {
    const std::vector<ruvo::CanFrame> frames = makeBatch(static_cast<int>(state.range(0)));
    if (!sameText(frames)) {
        state.SkipWithError("the bare lines differ from the sink's");
        return;
    }
    {
        StdoutTo to{"/dev/null"};
        ruvo::PrintSink sink{kName, false};
        ruvo::CanFrame first = frames[0];
        first.timestampNs = 0;
        sink.onFrames(&first, 1);  // sets the time base
        for (auto _ : state) sink.onFrames(frames.data(), frames.size());
    }
    state.SetLabel(kKinds[state.range(0)]);
    state.counters["per_frame"] = benchmark::Counter(kBatch, benchmark::Counter::kIsIterationInvariantRate |
                                                                 benchmark::Counter::kInvert);
}

void BM_bareLinesBatch(benchmark::State& state) {
    const std::vector<ruvo::CanFrame> frames = makeBatch(static_cast<int>(state.range(0)));
    {
        StdoutTo to{"/dev/null"};
        for (auto _ : state) bareLines(frames.data(), frames.size(), 0);
    }
    state.SetLabel(kKinds[state.range(0)]);
    state.counters["per_frame"] = benchmark::Counter(kBatch, benchmark::Counter::kIsIterationInvariantRate |
                                                                 benchmark::Counter::kInvert);
}

BENCHMARK(BM_printSinkBatch)->DenseRange(0, 2);
BENCHMARK(BM_bareLinesBatch)->DenseRange(0, 2);

}  // namespace

// What sizing the destination up front costs the writes that follow, written
// record by record: a reservation that leaves the length as it is
// (fallocate with FALLOC_FL_KEEP_SIZE, as the receiver reserves now), one
// that grows the file (fallocate, as the receiver once sized it), a plain
// size change (ftruncate) and no sizing at all. Page cache only, no fsync.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kRecord = 16383;

enum Sizing { kNone = 0, kTruncate = 1, kReserve = 2, kReserveKeepSize = 3 };

void write_sized_file(benchmark::State& state)
{
    const auto sizing = static_cast<Sizing>(state.range(0));
    const long long kFileSize = state.range(1) << 20;
    const std::string path = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/dovekite-sizing";
    std::vector<char> record(kRecord, 'x');
    for (auto _ : state) {
        unlink(path.c_str());
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd < 0) {
            state.SkipWithError("cannot create the file");
            return;
        }
        if (sizing == kReserve && fallocate(fd, 0, 0, kFileSize) != 0)
            state.SkipWithError("fallocate failed");
        if (sizing == kReserveKeepSize && fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, kFileSize) != 0)
            state.SkipWithError("fallocate failed");
        if (sizing == kTruncate && ftruncate(fd, kFileSize) != 0)
            state.SkipWithError("ftruncate failed");
        for (long long done = 0; done < kFileSize;) {
            const std::size_t n = static_cast<std::size_t>(std::min<long long>(kRecord, kFileSize - done));
            if (write(fd, record.data(), n) != static_cast<ssize_t>(n)) {
                state.SkipWithError("write failed");
                break;
            }
            done += static_cast<long long>(n);
        }
        close(fd);
    }
    unlink(path.c_str());
    state.SetBytesProcessed(state.iterations() * kFileSize);
}

// Sizes in MiB: one that fits well under the kernel's dirty-page limits, and
// one past them, where writeback throttles the writer.
BENCHMARK(write_sized_file)
    ->ArgsProduct({{kNone, kTruncate, kReserve, kReserveKeepSize}, {256, 4096}})
    ->ArgNames({"none0_truncate1_reserve2_keepsize3", "MiB"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();

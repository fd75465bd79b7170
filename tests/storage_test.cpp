// Transfers onto file systems made for the test, where the kernel's or a
// daemon's own rules decide what a receiver's writes become: fusefat (FUSE)
// on a FAT image, and xfs on a loop device. Each row gets a fresh file
// system, unmounted and detached however the test ends. They need root and
// the packages fusefat, dosfstools and xfsprogs; without them they skip.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

using namespace testing_support;

constexpr std::size_t MiB = 1 << 20;
// statfs's magic numbers of the file systems made here.
constexpr unsigned long FUSE_MAGIC = 0x65735546, XFS_MAGIC = 0x58465342;

enum class Kind { fusefat, xfs };

bool have_tool(const std::string& tool) { return try_shell("command -v '" + tool + "' >/dev/null 2>&1"); }

// The first line `command` prints, without its end; "" when it prints none.
std::string first_line(const std::string& command)
{
    FILE* out = popen(command.c_str(), "r");
    if (out == nullptr)
        return "";
    char line[256] = {};
    const bool got = std::fgets(line, sizeof line, out) != nullptr;
    pclose(out);
    std::string s = got ? line : "";
    s.erase(s.find_last_not_of('\n') + 1);
    return s;
}

unsigned long file_system_type(const std::string& path)
{
    struct statfs fs {};
    return statfs(path.c_str(), &fs) == 0 ? static_cast<unsigned long>(fs.f_type) : 0;
}

// The space an unprivileged writer may still take on the file system at `path`.
unsigned long long free_bytes(const std::string& path)
{
    struct statvfs fs {};
    if (statvfs(path.c_str(), &fs) != 0)
        return 0;
    return static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
}

// A file system of `size` in a fresh folder, on an image file there: FUSE
// ones read the image themselves, kernel ones through a loop device.
// `ready` tells whether it is mounted at `top`; if not, `why` says why.
struct MadeFileSystem {
    TempDir where;
    std::string top;
    std::string loop;    // a kernel file system's device
    bool mounted = false;
    bool ready = false;  // mounted, and the kind asked for
    std::string why;

    MadeFileSystem(Kind kind, const std::string& size) : top(where / "m")
    {
        const bool fuse = kind == Kind::fusefat;
        if (geteuid() != 0) {
            why = "making and mounting a file system needs root";
            return;
        }
        const std::vector<std::string> tools =
            fuse ? std::vector<std::string>{"mkfs.vfat", "fusefat", "fusermount"}
                 : std::vector<std::string>{"mkfs.xfs", "losetup"};
        for (const std::string& tool : tools)
            if (!have_tool(tool)) {
                why = tool + " is missing (packages fusefat, dosfstools, xfsprogs)";
                return;
            }
        const std::string image = where / "image";
        if (mkdir(top.c_str(), 0700) != 0 || !try_shell("truncate -s " + size + " '" + image + "'")) {
            why = "no room for the image";
            return;
        }
        if (fuse) {
            if (!try_shell("mkfs.vfat -F 32 '" + image + "' >/dev/null 2>&1")) {
                why = "mkfs.vfat failed";
                return;
            }
            // fusefat reports its volume on standard output as it mounts.
            mounted = try_shell("fusefat -o rw+ '" + image + "' '" + top + "' >/dev/null 2>&1");
            ready = mounted && file_system_type(top) == FUSE_MAGIC;
            if (!ready)
                why = "fusefat cannot mount here (is /dev/fuse there?)";
            return;
        }
        if (!try_shell("mkfs.xfs -q '" + image + "' >/dev/null 2>&1")) {
            why = "mkfs.xfs failed";
            return;
        }
        loop = first_line("losetup -f --show '" + image + "' 2>/dev/null");
        if (loop.empty()) {
            why = "no loop device";
            return;
        }
        mounted = try_shell("mount -t xfs '" + loop + "' '" + top + "' 2>/dev/null");
        ready = mounted && file_system_type(top) == XFS_MAGIC;
        if (!ready)
            why = "xfs cannot be mounted here";
    }

    ~MadeFileSystem()
    {
        // Whatever still holds the file system (a process killed a moment
        // ago) lets go of it shortly; failing that, it is detached lazily,
        // so that the folder can go.
        if (mounted) {
            const bool fuse = loop.empty();
            const std::string quoted = "'" + top + "'";
            bool unmounted = false;
            for (int attempt = 0; attempt < 20 && !unmounted; ++attempt) {
                unmounted = try_shell((fuse ? "fusermount -u " : "umount ") + quoted + " 2>/dev/null");
                if (!unmounted)
                    std::this_thread::sleep_for(milliseconds(100));
            }
            if (!unmounted)
                try_shell("umount -l " + quoted);
        }
        if (!loop.empty())
            try_shell("losetup -d '" + loop + "'");
    }

    std::string operator/(const std::string& name) const { return top + "/" + name; }
};

// What the file holds once its clean cached pages are dropped.
std::string stored(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd >= 0) {
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        close(fd);
    }
    return read_file(path);
}

// Where `got` differs from `want` ("" when it does not), for the failure
// message: the faults met here lost whole stretches.
std::string difference(const std::string& got, const std::string& want)
{
    if (got == want)
        return "";
    const std::size_t common = std::min(got.size(), want.size());
    std::size_t first = 0, last = common;
    while (first < common && got[first] == want[first])
        ++first;
    while (last > first && got[last - 1] == want[last - 1])
        --last;
    return "the copy (" + std::to_string(got.size()) + " bytes) differs from the source (" +
           std::to_string(want.size()) + ") from byte " + std::to_string(first) +
           (last > first ? " to byte " + std::to_string(last - 1) : std::string(" on"));
}

// A receiver (ssr) writing `name` on the made file system, and a sender
// (ccs) of pattern(size) from the run's folder.
Scenario received_onto(const MadeFileSystem& fs, const std::string& name, std::size_t size)
{
    Scenario s = transfer("ssr", "cli", size);
    s.name = name;
    s.listener = dovekite_cmd("ssr", fs / "dst");
    s.want_file = {}; // read here below, on the made file system
    s.timeout = milliseconds(180000);
    return s;
}

// fusefat keeps only one of two handles' data where a file is written past
// the page cache on one and through it on another: each row gets both
// kinds of writes when the file system does not rule them out.
struct FuseRow {
    const char* name;
    std::size_t size;
};

const FuseRow kFuseRows[] = {
    // Chunks past the cache, then a tail that is not whole blocks through it.
    {"chunks_then_a_ragged_tail", 8 * MiB + 123},
    // Whole chunks only: the first 24 MiB go past the cache, and then, the
    // disk being slow, a stretch is tried through it from another handle.
    {"a_stretch_through_the_cache", 32 * MiB},
};

void PrintTo(const FuseRow& row, std::ostream* out) { *out << row.name; }

class FuseWrites : public ::testing::TestWithParam<FuseRow> {};

TEST_P(FuseWrites, TheCopyIsTheSource)
{
    const FuseRow& row = GetParam();
    MadeFileSystem fs(Kind::fusefat, "128M");
    if (!fs.ready)
        GTEST_SKIP() << fs.why;
    const Scenario s = received_onto(fs, row.name, row.size);
    expect_scenario(s, run_scenario(s));
    EXPECT_EQ(difference(stored(fs / "dst"), pattern(row.size)), "");
}

INSTANTIATE_TEST_SUITE_P(Storage, FuseWrites, ::testing::ValuesIn(kFuseRows),
                         [](const ::testing::TestParamInfo<FuseRow>& info) { return std::string(info.param.name); });

// xfs reserves a range asked for anew, even where the file holds it
// already: a receiver that asked for the whole length would be refused
// room it does not need. The file system is left with less free space than
// the whole file and more than what it lacks.
struct XfsRow {
    const char* name;
    std::size_t kept; // of the file, in place before the run
};

constexpr std::size_t kXfsSize = 200 * MiB;
// What the made file system keeps free for the run, the rest filled.
constexpr unsigned long long kXfsRoom = 100 * MiB;

const XfsRow kXfsRows[] = {
    // Resumed: 50 MiB are missing, and there is room for them.
    {"resumed_with_room_for_what_is_missing", 150 * MiB},
    // Complete already: nothing is missing, and the file stays as it is.
    {"complete_with_less_room_than_the_file", kXfsSize},
};

void PrintTo(const XfsRow& row, std::ostream* out) { *out << row.name; }

class XfsReservations : public ::testing::TestWithParam<XfsRow> {};

TEST_P(XfsReservations, AResumedFileAsksOnlyForWhatItLacks)
{
    const XfsRow& row = GetParam();
    MadeFileSystem fs(Kind::xfs, "400M");
    if (!fs.ready)
        GTEST_SKIP() << fs.why;
    const std::string data = pattern(kXfsSize);
    write_file(fs / "dst", data.substr(0, row.kept));
    // Settled first: xfs keeps room beyond a growing file's end until the
    // file is closed and its data allocated.
    ASSERT_TRUE(try_shell("sync -f '" + fs.top + "'"));
    const unsigned long long before = free_bytes(fs.top);
    ASSERT_GT(before, kXfsRoom) << "the made file system is too small";
    const int filler = open((fs / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(filler, 0);
    const int filled = fallocate(filler, 0, 0, static_cast<off_t>(before - kXfsRoom));
    close(filler);
    ASSERT_EQ(filled, 0);
    const unsigned long long room = free_bytes(fs.top);
    ASSERT_LT(room, kXfsSize) << "room for the whole file shows nothing";
    ASSERT_GT(room, kXfsSize - row.kept) << "no room for what is missing";

    Scenario s = received_onto(fs, row.name, kXfsSize);
    s.listener = with_option(s.listener, {"--resume"});
    want_resumed(s, kXfsSize, row.kept);
    expect_scenario(s, run_scenario(s));
    EXPECT_EQ(difference(stored(fs / "dst"), data), "");
}

INSTANTIATE_TEST_SUITE_P(Storage, XfsReservations, ::testing::ValuesIn(kXfsRows),
                         [](const ::testing::TestParamInfo<XfsRow>& info) { return std::string(info.param.name); });

} // namespace

// The Windows-named calls over POSIX: error translation and the file and
// memory semantics the transfer relies on.
#include <gtest/gtest.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../transfer/transfer.h"

namespace {

struct ErrnoRow {
    int error;
    unsigned long want;
};

TEST(ErrorTranslation, WindowsCodesFromErrno)
{
    const ErrnoRow rows[] = {
        {0, 0},         {ENOENT, 2},    {ENOTDIR, 3},  {EACCES, 5},  {EPERM, 5},
        {EISDIR, 5},    {EEXIST, 80},   {ENOSPC, 112}, {ENOMEM, 8},  {EINVAL, 87},
        {EBADF, 6},     {EMFILE, 4},    {EFBIG, 223},  {EPIPE, 109}, {ESPIPE, 132},
        {ENAMETOOLONG, 206}, {EROFS, 19}, {EIO, 1117}, {EPROTO, 31},  // the default
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.error);
        EXPECT_EQ(windows_error_from_errno(row.error), row.want);
    }
}

TEST(ErrorTranslation, WinsockCodesFromErrno)
{
    const ErrnoRow rows[] = {
        {ECONNREFUSED, 10061}, {EADDRINUSE, 10048},    {ECONNRESET, 10054}, {ECONNABORTED, 10053},
        {ETIMEDOUT, 10060},    {ENETUNREACH, 10051},   {EHOSTUNREACH, 10065}, {EADDRNOTAVAIL, 10049},
        {EACCES, 10013},       {EINVAL, 10022},        {EMFILE, 10024},     {ENOTSOCK, 10038},
        {EAFNOSUPPORT, 10047}, {EINTR, 10004},         {EPROTO, 10107},     // the default
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.error);
        EXPECT_EQ(static_cast<unsigned long>(winsock_error_from_errno(row.error)), row.want);
    }
}

TEST(ErrorTranslation, WinsockCodeIsReadFromTheFailedCall)
{
    // A port on the loopback that nothing listens on: the connection is refused.
    const SOCKET probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len), 0);
    closesocket(probe);
    const SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(s, INVALID_SOCKET);
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
    closesocket(s);
}

TEST(ExitStatus, KeepsLowByteButNeverTurnsFailureIntoSuccess)
{
    const ErrnoRow rows[] = {{0, 0}, {1, 1}, {2, 2}, {80, 80}, {87, 87}, {10061, 77}, {10048, 64},
                             {256, 1}, {0x2700, 1}, {255, 255}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.error);
        EXPECT_EQ(exit_status_for(static_cast<unsigned long>(row.error)), static_cast<int>(row.want));
    }
}

class FileCalls : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        char buf[] = "/tmp/dovekite-unit-XXXXXX";
        ASSERT_NE(mkdtemp(buf), nullptr);
        dir = buf;
    }
    void TearDown() override { EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0); }
    HANDLE open_new(const std::string& name)
    {
        return CreateFileA((dir + "/" + name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    }
    HANDLE open_existing(const std::string& path)
    {
        return CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    }
    static long long size_of(HANDLE h)
    {
        LARGE_INTEGER size{};
        EXPECT_TRUE(GetFileSizeEx(h, &size));
        return size.QuadPart;
    }
};

TEST_F(FileCalls, OpenFailuresCarryWindowsCodes)
{
    struct Row {
        const char* name;
        std::string path;
        unsigned long want;
    } rows[] = {
        {"missing file", dir + "/nothing", ERROR_FILE_NOT_FOUND},
        {"missing directory", dir + "/no-such-dir/file", ERROR_PATH_NOT_FOUND},
        {"directory", dir, ERROR_ACCESS_DENIED},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(open_existing(row.path), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), row.want);
    }
}

TEST_F(FileCalls, CreateNewNeverReplacesAFile)
{
    HANDLE h = open_new("f");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(h, "abc", 3, &written, nullptr));
    EXPECT_EQ(written, 3u);
    CloseHandle(h);
    EXPECT_EQ(open_new("f"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    HANDLE again = open_existing(dir + "/f");
    ASSERT_NE(again, INVALID_HANDLE_VALUE);
    EXPECT_EQ(size_of(again), 3);
    char buf[8] = {};
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(again, buf, sizeof buf, &got, nullptr));
    EXPECT_EQ(std::string(buf, got), "abc");
    ASSERT_TRUE(ReadFile(again, buf, sizeof buf, &got, nullptr));
    EXPECT_EQ(got, 0u); // end of file
    CloseHandle(again);
}

// A second handle past the cache takes overlapped writes at their offsets,
// carried out in the order given: the file grows by whole writes only. A
// write that fails reports its code when it ends, and a handle closed with
// writes queued waits for them.
TEST_F(FileCalls, OverlappedWritesEndInOrderWithTheirOwnResults)
{
    HANDLE file = open_new("f");
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    HANDLE direct = ReOpenFile(file, GENERIC_WRITE, 0, FILE_FLAG_NO_BUFFERING | FILE_FLAG_OVERLAPPED);
    ASSERT_NE(direct, INVALID_HANDLE_VALUE) << GetLastError();
    constexpr DWORD block = 1 << 20;
    constexpr int count = 6;
    char* memory = static_cast<char*>(VirtualAlloc(nullptr, block * count, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    ASSERT_NE(memory, nullptr);
    OVERLAPPED writes[count] = {};
    for (int i = 0; i < count; ++i) {
        std::memset(memory + i * block, 'a' + i, block);
        writes[i].Offset = i * block;
        writes[i].hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        ASSERT_NE(writes[i].hEvent, nullptr);
        EXPECT_FALSE(WriteFile(direct, memory + i * block, block, nullptr, &writes[i]));
        EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    }
    // Once the last has ended, every one before it has: they end in order.
    DWORD last = 0;
    ASSERT_TRUE(GetOverlappedResult(direct, &writes[count - 1], &last, TRUE));
    EXPECT_EQ(last, block);
    for (int i = 0; i < count; ++i) {
        DWORD written = 0;
        EXPECT_TRUE(GetOverlappedResult(direct, &writes[i], &written, FALSE)) << i;
        EXPECT_EQ(written, block);
        CloseHandle(writes[i].hEvent);
    }
    EXPECT_EQ(size_of(file), static_cast<long long>(count) * block);
    char got[2] = {};
    DWORD read = 0;
    ASSERT_NE(SetFilePointer(file, (count - 1) * block, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    ASSERT_TRUE(ReadFile(file, got, 1, &read, nullptr));
    EXPECT_EQ(got[0], 'a' + count - 1);

    // Not a whole block past the cache: refused when it ends, with its code.
    OVERLAPPED odd{};
    odd.Offset = count * block;
    EXPECT_FALSE(WriteFile(direct, memory, 100, nullptr, &odd));
    DWORD written = 0;
    EXPECT_FALSE(GetOverlappedResult(direct, &odd, &written, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // After a failure nothing more lands past the gap it left: the writes
    // queued after it on that handle end unwritten.
    OVERLAPPED after{};
    after.Offset = (count + 1) * block;
    EXPECT_FALSE(WriteFile(direct, memory, block, nullptr, &after));
    EXPECT_FALSE(GetOverlappedResult(direct, &after, &written, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(size_of(file), static_cast<long long>(count) * block);
    CloseHandle(direct);

    // Closed with writes still queued: they end first.
    direct = ReOpenFile(file, GENERIC_WRITE, 0, FILE_FLAG_NO_BUFFERING | FILE_FLAG_OVERLAPPED);
    ASSERT_NE(direct, INVALID_HANDLE_VALUE) << GetLastError();
    for (int i = 0; i < count; ++i) {
        writes[i] = OVERLAPPED{};
        writes[i].Offset = (count + i) * block;
        WriteFile(direct, memory, block, nullptr, &writes[i]);
    }
    EXPECT_TRUE(CloseHandle(direct));
    EXPECT_EQ(size_of(file), 2LL * count * block);
    VirtualFree(memory, 0, MEM_RELEASE);
    CloseHandle(file);
}

TEST_F(FileCalls, SizingPast4GiBAndBackThrough64BitPositions)
{
    HANDLE h = open_new("big");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const unsigned long long big = (1ull << 32) + 5;
    ASSERT_TRUE(try_set_file_position(h, big));
    ASSERT_TRUE(SetEndOfFile(h));
    EXPECT_EQ(size_of(h), static_cast<long long>(big));
    // The position is where try_set_file_position left it: writing lands there.
    ASSERT_TRUE(try_set_file_position(h, big - 1));
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(h, "z", 1, &written, nullptr));
    EXPECT_EQ(size_of(h), static_cast<long long>(big));
    // Shrinking keeps the front.
    ASSERT_TRUE(try_set_file_position(h, 2));
    ASSERT_TRUE(SetEndOfFile(h));
    EXPECT_EQ(size_of(h), 2);
    CloseHandle(h);
}

TEST_F(FileCalls, SetFilePointerTellsSuccessFromFailureByLastError)
{
    HANDLE h = open_new("p");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    LONG high = 0;
    // Position 0xFFFFFFFF is a valid position that looks like the failure value.
    EXPECT_EQ(SetFilePointer(h, static_cast<LONG>(0xFFFFFFFFu), &high, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), 0u);
    high = -1;
    EXPECT_EQ(SetFilePointer(h, 0, &high, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseHandle(h);
}

TEST_F(FileCalls, StreamsHaveNoLengthAndAreNotDisks)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    HANDLE r = reinterpret_cast<HANDLE>(static_cast<intptr_t>(fds[0]));
    EXPECT_EQ(GetFileType(r), FILE_TYPE_PIPE);
    EXPECT_EQ(size_of(r), 0);
    close(fds[0]);
    close(fds[1]);
    HANDLE h = open_new("regular");
    EXPECT_EQ(GetFileType(h), FILE_TYPE_DISK);
    CloseHandle(h);
    HANDLE null_device = open_existing("/dev/null");
    EXPECT_EQ(GetFileType(null_device), FILE_TYPE_CHAR);
    CloseHandle(null_device);
}

TEST(Memory, VirtualAllocCommitsZeroedMemoryAndVirtualFreeReleasesIt)
{
    auto p = static_cast<unsigned char*>(VirtualAlloc(nullptr, RECV_BUFFER_SIZE, MEM_COMMIT | MEM_RESERVE,
                                                      PAGE_READWRITE));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[RECV_BUFFER_SIZE - 1], 0);
    p[RECV_BUFFER_SIZE - 1] = 1;
    EXPECT_FALSE(VirtualFree(p, RECV_BUFFER_SIZE, MEM_RELEASE)); // Windows: the size must be 0
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
}

// The kB of large pages /proc/self/smaps counts in the mapping that holds
// `address`.
long large_page_kb_at(const void* address)
{
    std::FILE* smaps = std::fopen("/proc/self/smaps", "r");
    if (smaps == nullptr)
        return -1;
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    bool inside = false;
    long kb = -1;
    char line[512];
    while (kb < 0 && std::fgets(line, sizeof line, smaps)) {
        std::uintptr_t from = 0, to = 0;
        if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " ", &from, &to) == 2)
            inside = from <= at && at < to;
        else if (inside)
            std::sscanf(line, "AnonHugePages: %ld kB", &kb);
    }
    std::fclose(smaps);
    return kb;
}

// The memory the receiver writes past the cache from: a large block starts
// on a large page's boundary and, asked for large pages, gets them where
// the system gives them; freed, all of its mapping goes.
TEST(Memory, ALargeBlockIsAlignedAndBackedByLargePages)
{
    constexpr std::size_t LARGE = 2u << 20;
    constexpr std::size_t SIZE = 12u << 20;
    auto p = static_cast<char*>(VirtualAlloc(nullptr, SIZE, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % LARGE, 0u);
    prefer_large_pages(p, SIZE);
    std::memset(p, 1, SIZE);
    std::string mode;
    if (std::FILE* setting = std::fopen("/sys/kernel/mm/transparent_hugepage/enabled", "r")) {
        char text[128] = {};
        if (std::fgets(text, sizeof text, setting))
            mode = text;
        std::fclose(setting);
    }
    if (mode.find("[never]") == std::string::npos) {
        EXPECT_GT(large_page_kb_at(p), 0) << "transparent huge pages: " << mode;
    }
    EXPECT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
    // Nothing of the mapping is left, the header's page before the block
    // included.
    unsigned char resident = 0;
    EXPECT_EQ(mincore(p - 4096, 4096, &resident), -1);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(mincore(p + SIZE - 4096, 4096, &resident), -1);

    // A small block keeps the page alignment unbuffered writes need.
    auto small = static_cast<char*>(VirtualAlloc(nullptr, 8192, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(small) % 4096, 0u);
    EXPECT_TRUE(VirtualFree(small, 0, MEM_RELEASE));
}

} // namespace

// Opt-in (DOVEKITE_LARGE_TESTS=1): a file past 4 GiB crosses whole, so the
// header, the counts and the chunk arithmetic are 64-bit throughout.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "harness.h"

namespace {

using namespace testing_support;

TEST(Large, FilePast4GiBArrivesIntact)
{
    if (!std::getenv("DOVEKITE_LARGE_TESTS"))
        GTEST_SKIP() << "set DOVEKITE_LARGE_TESTS=1 to move a 4 GiB file";
    TempDir dir;
    const long long size = (1ll << 32) + 8195;
    {
        // Sparse, with data around both 32-bit boundaries and at the end.
        const int fd = open((dir / "src").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        const std::string marks = pattern(4096);
        for (long long at : {0ll, (1ll << 31) - 2048, (1ll << 32) - 2048, size - 4096})
            ASSERT_EQ(pwrite(fd, marks.data(), marks.size(), at), 4096);
        close(fd);
    }
    const int port = free_port();
    const PairOutcome o = run_pair(
        dovekite_command("ssr", port, dir / "dst"),
        dovekite_command("ccs", port, dir / "src"),
        port);
    EXPECT_EQ(o.connector.status, 0) << o.connector.out;
    EXPECT_EQ(o.listener.status, 0) << o.listener.out;
    EXPECT_NE(o.listener.out.find("Completed recieving the file, got all 4294975491 bytes\r\n"), std::string::npos)
        << o.listener.out;
    const Outcome same = run({"/usr/bin/cmp", dir / "src", dir / "dst"}, {}, milliseconds(600000));
    EXPECT_EQ(same.status, 0) << same.out;
}

} // namespace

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
    const long long size = (1ll << 32) + 8195;
    Scenario s;
    s.name = "past_4GiB";
    s.prepare = [size](const std::string& dir) {
        // Sparse, with data around both 32-bit boundaries and at the end.
        const int fd = open((dir + "/src").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        const std::string marks = pattern(4096);
        for (long long at : {0ll, (1ll << 31) - 2048, (1ll << 32) - 2048, size - 4096})
            ASSERT_EQ(pwrite(fd, marks.data(), marks.size(), at), 4096);
        close(fd);
    };
    // The copy is compared before the folder goes; the harness reads no file of this size.
    s.listener = {"/bin/sh", "-c",
                  "{dovekite} ssr {certs}/srv {certs}/cli 127.0.0.1 {port} {dir}/dst && cmp {dir}/src {dir}/dst"};
    s.connector = dovekite_cmd("ccs", "src");
    s.file = "none";
    s.timeout = milliseconds(600000);
    s.want_listener = {0, received_text(4294975491ull)};
    s.want_connector = {0, sent_text(4294975491ull)};
    expect_scenario(s, run_scenario(s));
}

} // namespace

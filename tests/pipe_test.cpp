// Receiving into a pipe: a FIFO, /dev/null, standard output as a pipe;
// what stays refused; a reader that quits; a folder tree through tar.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "harness.h"

namespace {

using namespace testing_support;

// A command line run by bash, with pipefail: a pipeline's status is
// dovekite's when dovekite failed.
Command bash(const std::string& line) { return {"/bin/bash", "-c", "set -o pipefail; " + line}; }

const std::string kReceiver = "{dovekite} ssr {certs}/srv {certs}/cli 127.0.0.1 {port} ";

TEST(Pipe, EachKindOfPipeGetsTheContent)
{
    constexpr std::size_t kSize = 3 * 1024 * 1024 + 17;
    struct Row {
        const char* name;
        std::string receiver; // its command line, for bash
        bool lines_on_stderr;  // standard output carries the content
        bool checks_file;      // {dir}/got is what the reader read
    };
    const Row rows[] = {
        {"Fifo", "cat {dir}/fifo > {dir}/got & " + kReceiver + "{dir}/fifo; s=$?; wait; exit $s", false, true},
        {"DevNull", kReceiver + "/dev/null", false, false},
        {"StandardOutput", kReceiver + "/dev/stdout | cat > {dir}/got", true, true},
        {"StandardOutputByDescriptor", kReceiver + "/proc/self/fd/1 | cat > {dir}/got", true, true},
    };
    for (const Row& row : rows) {
        Scenario s = transfer("ssr", "cli", kSize);
        s.name = row.name;
        s.prepare = [](const std::string& dir) { ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0); };
        s.listener = bash(row.receiver);
        s.file = "got";
        if (row.lines_on_stderr) {
            // Byte for byte the lines it prints anywhere else (where it
            // listens is said after "Connecting socket..."), and nothing but
            // the content in the pipe.
            s.want_listener.out = "";
            s.want_listener.err_has = received_text(kSize).substr(sizeof "Connecting socket..." - 1);
            s.want_listener.err_ignored = true; // its lines are there, with its words
        }
        if (!row.checks_file)
            s.want_file = FileWant{};
        SCOPED_TRACE(row.name);
        expect_scenario(s, run_scenario(s));
    }
}

// What is not a pipe stays refused: a regular file reached through
// /dev/stdout is not written, and what it held stays.
TEST(Pipe, ARegularFileBehindStandardOutputIsRefused)
{
    Scenario s = transfer("ssr", "cli", 100000);
    s.name = "RegularBehindStdout";
    s.listener = bash(kReceiver + "/dev/stdout >> {dir}/kept");
    s.prepare = [](const std::string& dir) { write_file(dir + "/kept", "precious\n"); };
    s.want_listener = {80, ""};
    s.want_connector = {1, kPreamble, true};
    s.file = "kept";
    s.want_file = holds_text("precious\n" + kPreamble + "Expecting 100000 bytes...\r\nCreateFile() failed ecode 0x50\r\n");
    expect_scenario(s, run_scenario(s));
}

// A terminal never gets the content: one line says so, before anything
// else happens.
TEST(Pipe, ATerminalIsRefused)
{
    TempDir dir;
    const int port = free_port();
    std::string line;
    for (const auto& word : dovekite_command("ssr", port, "/dev/stdout"))
        line += "'" + word + "' ";
    // script(1) gives the command a terminal as its standard output.
    const Outcome o = run({"script", "-qec", line, "/dev/null"});
    EXPECT_EQ(o.status, 1) << o.out;
    EXPECT_EQ(o.out.rfind("The destination is a terminal: the content is not written there; add | cat to see it\r", 0),
              0u)
        << o.out;
}

// The reader quits: the receiver ends with its own line and status 109
// (ERROR_BROKEN_PIPE), never killed by SIGPIPE, and a sender that can
// be told is told why, and does not try again.
TEST(Pipe, AReaderThatQuitsEndsBothEnds)
{
    constexpr std::size_t kSize = 8 * 1024 * 1024;
    Scenario s = transfer("ssr", "cli", kSize);
    s.name = "ReaderQuits";
    s.listener = bash("{dovekite} --retry 30 ssr {certs}/srv {certs}/cli 127.0.0.1 {port} /dev/stdout | head -c 1000 "
                      "> /dev/null");
    s.connector = with_option(s.connector, {"--retry", "30"});
    s.want_listener = {109, ""};
    s.want_listener.err_has = "WriteFile() failed ecode 0x6d\r\n";
    s.want_listener.err_ignored = true;
    s.want_connector = {1, kPreamble + "The receiver refused: WriteFile() failed ecode 0x6d\r\n"};
    s.want_file = FileWant{};
    const PairOutcome o = run_scenario(s);
    expect_scenario(s, o);
    EXPECT_NE(o.listener.err.find("dovekite: the reader of /dev/stdout quit"), std::string::npos) << o.listener.err;
}

// A folder tree through tar on both ends, unpacked as it arrives.
TEST(Pipe, AFolderTreeThroughTar)
{
    Scenario s;
    s.name = "Tar";
    s.prepare = [](const std::string& dir) {
        ASSERT_TRUE(try_shell("mkdir -p " + dir + "/tree/a/b " + dir + "/out && head -c 3000000 /dev/urandom > " +
                              dir + "/tree/a/b/big && echo small > " + dir + "/tree/a/small && ln -s b/big " + dir +
                              "/tree/a/link"));
    };
    s.listener = bash(kReceiver + "/dev/stdout | tar x -C {dir}/out");
    s.connector = bash("tar c -C {dir}/tree . | {dovekite} ccs {certs}/srv {certs}/cli 127.0.0.1 {port} /dev/stdin");
    s.want_listener.prefix = s.want_connector.prefix = true;
    s.want_listener.err_has = "Got EOF from peer. Received ";
    s.want_listener.err_ignored = true;
    s.want_connector.out = kPreamble;
    s.inspect = [](const std::string& dir) {
        EXPECT_TRUE(try_shell("diff -r --no-dereference " + dir + "/tree " + dir + "/out")) << "the trees differ";
    };
    expect_scenario(s, run_scenario(s));
}

} // namespace

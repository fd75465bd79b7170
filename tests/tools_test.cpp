// What surrounds a transfer: dovekite-keygen's pairs and the progress meter.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "harness.h"

namespace {

using namespace testing_support;

TEST(Keygen, PairsWorkWithThePinnedHandshake)
{
    TempDir dir;
    const Outcome a = run({keygen_path(), dir / "alice", "2"});
    const Outcome b = run({keygen_path(), dir / "bob"});
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    struct stat st {};
    ASSERT_EQ(stat((dir / "alice.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The fingerprint it prints is the certificate's SHA-256 digest.
    const Outcome fp = run({"/bin/sh", "-c", "openssl x509 -noout -fingerprint -sha256 -in '" + dir / "alice.pem" +
                                                 "' | cut -d= -f2"});
    ASSERT_EQ(fp.status, 0);
    EXPECT_NE(a.out.find(fp.out.substr(0, 95)), std::string::npos) << a.out << " vs " << fp.out;
    EXPECT_NE(a.out.find("CN=alice"), std::string::npos);

    Scenario s;
    s.name = "keygen_pairs";
    s.listener = dovekite_cmd("ssr", "dst", dir / "alice", dir / "bob");
    s.connector = dovekite_cmd("ccs", "src", dir / "alice", dir / "bob");
    s.source_size = 70000;
    s.want_listener = {0, received_text(70000)};
    s.want_connector = {0, sent_text(70000)};
    s.want_file = holds_pattern(70000);
    expect_scenario(s, run_scenario(s));
}

TEST(Keygen, TheKeyIsItsOwnersFromTheInstantItExists)
{
    // The mode must be in the call that creates the file: a file made open
    // to all and narrowed afterwards can be opened by others in between.
    TempDir dir;
    SpawnOptions traced_options;
    traced_options.env = {untraceable_checks_off()};
    const Outcome traced = run({"/usr/bin/strace", "-f", "-qq", "-e", "trace=open,openat,creat,chmod,fchmod,fchmodat",
                                "-o", dir / "trace", keygen_path(), dir / "k"},
                               traced_options);
    ASSERT_EQ(traced.status, 0) << traced.err;
    const std::string trace = read_file(dir / "trace");
    const auto created = trace.find("k.key\", O_WRONLY|O_CREAT|O_EXCL");
    ASSERT_NE(created, std::string::npos) << trace;
    const std::string call = trace.substr(created, trace.find('\n', created) - created);
    EXPECT_NE(call.find(", 0600)"), std::string::npos) << call;
    EXPECT_EQ(trace.find("chmod"), std::string::npos) << trace;
    struct stat st {};
    ASSERT_EQ(stat((dir / "k.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Keygen, NeverOverwritesAndWritesNeitherFile)
{
    TempDir dir;
    struct Row {
        const char* existing;
        const char* absent;
    } rows[] = {{"x.pem", "x.key"}, {"y.key", "y.pem"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.existing);
        write_file(dir / row.existing, "mine");
        const std::string name = std::string(row.existing).substr(0, 1);
        const Outcome o = run({keygen_path(), dir / name});
        EXPECT_EQ(o.status, 1);
        EXPECT_NE(o.err.find("exists"), std::string::npos) << o.err;
        EXPECT_EQ(read_file(dir / row.existing), "mine");
        EXPECT_FALSE(file_exists(dir / row.absent));
    }
    EXPECT_EQ(run({keygen_path()}).status, 87);
    EXPECT_EQ(run({keygen_path(), dir / "z", "ten"}).status, 1);
    EXPECT_FALSE(file_exists(dir / "z.key"));
}

// Options are never taken for names: --help and --version answer, anything
// else that starts with '-' is refused with the usage, and --fingerprint
// prints a certificate's fingerprint as it is printed at creation.
TEST(Keygen, OptionsAndTheFingerprintOfAReceivedCertificate)
{
    TempDir dir;
    struct Row {
        std::vector<std::string> args;
        int status;
        const char* out_has; // standard output holds this ("": it is empty)
    } rows[] = {
        {{"--help"}, 0, "usage: dovekite-keygen NAME [DAYS]"},
        {{"--version"}, 0, "dovekite-keygen 0.1.0\n"},
        {{"--bogus"}, 87, ""},
        {{"-x", "30"}, 87, ""},
        {{"--fingerprint"}, 87, ""},
        {{"--fingerprint", dir / "missing.pem"}, 1, ""},
    };
    const auto run_in = [&dir](std::vector<std::string> args) {
        args.insert(args.begin(), {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", dir.path, keygen_path()});
        return run(args);
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.args[0]);
        const Outcome o = run_in(row.args);
        EXPECT_EQ(o.status, row.status) << o.err;
        if (*row.out_has == '\0') {
            EXPECT_EQ(o.out, "");
        } else {
            EXPECT_NE(o.out.find(row.out_has), std::string::npos) << o.out;
        }
        if (row.status == 87) {
            EXPECT_NE(o.err.find("usage: dovekite-keygen"), std::string::npos) << o.err;
        }
    }
    const Outcome listing = run({"/bin/ls", "-A", dir.path});
    EXPECT_EQ(listing.out, "") << "an option made files";

    const Outcome made = run({keygen_path(), dir / "carol"});
    ASSERT_EQ(made.status, 0) << made.err;
    const Outcome told = run({keygen_path(), "--fingerprint", dir / "carol.pem"});
    EXPECT_EQ(told.status, 0) << told.err;
    const std::string form = "SHA-256 fingerprint of " + dir / "carol.pem" + ":\n  ";
    ASSERT_EQ(told.out.rfind(form, 0), 0u) << told.out;
    EXPECT_EQ(told.out.size(), form.size() + 32 * 3);
    EXPECT_NE(made.out.find(told.out), std::string::npos) << made.out << " vs " << told.out;
}

TEST(Keygen, AnInterruptNeverLeavesAHalfPair)
{
    // At random moments of a run, by each of the signals a terminal or a
    // supervisor sends: both files or neither, and a retry always succeeds.
    TempDir dir;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(run({keygen_path(), dir / "timed"}).status, 0);
    const auto typical = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
    std::srand(static_cast<unsigned>(getpid()));
    const int signals[] = {SIGINT, SIGTERM, SIGHUP};
    for (int attempt = 0; attempt < 6; ++attempt) {
        const std::string name = dir / ("k" + std::to_string(attempt));
        SCOPED_TRACE(name);
        Process p = spawn({keygen_path(), name});
        std::this_thread::sleep_for(milliseconds(std::rand() % (typical.count() * 3 / 2 + 1)));
        kill(p.pid, signals[attempt % 3]);
        const Outcome o = finish(p);
        EXPECT_FALSE(o.timed_out);
        const bool key = file_exists(name + ".key"), cert = file_exists(name + ".pem");
        EXPECT_EQ(key, cert) << "a half pair, after " << (o.signal ? "signal " : "status ")
                             << (o.signal ? o.signal : o.status);
        if (key && cert) {
            // It was done, or all but exiting, when the signal came.
            EXPECT_NE(read_file(name + ".key").find("-----END RSA PRIVATE KEY-----"), std::string::npos);
            EXPECT_NE(read_file(name + ".pem").find("-----END CERTIFICATE-----"), std::string::npos);
            continue;
        }
        const Outcome retry = run({keygen_path(), name});
        EXPECT_EQ(retry.status, 0) << retry.err;
    }
}

// Reads everything written to the pty until every writer has closed it.
std::string read_pty(int master)
{
    std::string got;
    char buf[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0)
            break; // EIO: the last writer has gone
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

struct MeteredRun {
    Outcome sender, receiver;
    std::string meter; // what the sender drew on its terminal
};

// A transfer of `size` bytes whose sender has a terminal for standard error,
// `columns` wide (0: the system's default); `extra` adds to its command.
MeteredRun run_with_terminal(const std::string& existing_dst = "", long long size = 4 * 1024 * 1024,
                             unsigned short columns = 0, std::initializer_list<std::string> extra = {},
                             std::initializer_list<std::string> listener_extra = {})
{
    MeteredRun m;
    int master = -1, slave = -1;
    winsize size_of_terminal{};
    size_of_terminal.ws_row = 24;
    size_of_terminal.ws_col = columns;
    if (openpty(&master, &slave, nullptr, nullptr, columns != 0 ? &size_of_terminal : nullptr) != 0) {
        ADD_FAILURE() << "no pty";
        return m;
    }
    std::thread reader([&] { m.meter = read_pty(master); });
    Scenario s;
    s.name = "metered";
    s.listener = listener_extra.size() != 0 ? with_option(dovekite_cmd("ssr", "dst"), listener_extra)
                                            : dovekite_cmd("ssr", "dst");
    s.connector = extra.size() != 0 ? with_option(dovekite_cmd("ccs", "src"), extra) : dovekite_cmd("ccs", "src");
    s.connector_options.stderr_fd = slave;
    s.source_size = size;
    s.existing_dst = existing_dst;
    const PairOutcome o = run_scenario(s);
    m.sender = o.connector;
    m.receiver = o.listener;
    close(slave);
    reader.join();
    close(master);
    return m;
}

TEST(Progress, DrawnOnATerminalOnly)
{
    const MeteredRun m = run_with_terminal();
    EXPECT_EQ(m.sender.status, 0);
    EXPECT_EQ(m.receiver.status, 0);
    // The terminal's end: redrawn in place, then one closing line with the total.
    EXPECT_EQ(m.meter.rfind("\r", 0), 0u) << m.meter;
    EXPECT_NE(m.meter.find("4.0 MiB / 4.0 MiB  100.0%"), std::string::npos) << m.meter;
    EXPECT_NE(m.meter.find("4.0 MiB (4194304 bytes) in "), std::string::npos) << m.meter;
    EXPECT_NE(m.meter.find("average"), std::string::npos) << m.meter;
    EXPECT_EQ(m.meter.back(), '\n');
    // Standard output is exactly what it is without a terminal; the other
    // end, whose standard error is a file, has no meter there.
    EXPECT_EQ(m.sender.out, sent_text(4194304));
    EXPECT_TRUE(only_own_lines(m.receiver.err)) << m.receiver.err;
}

TEST(Progress, FitsANarrowTerminal)
{
    // 40 columns: every redraw and the summary stay on one line of 39 at
    // the most, so nothing wraps; the fields that do not fit are dropped.
    // A limited rate draws several times.
    const MeteredRun m = run_with_terminal("", 2 << 20, 40, {"--limit", "2M"});
    EXPECT_EQ(m.sender.status, 0);
    ASSERT_FALSE(m.meter.empty());
    EXPECT_EQ(m.meter.back(), '\n') << m.meter;
    std::size_t lines = 0, start = 0;
    for (std::size_t at = 0; at <= m.meter.size(); ++at) {
        if (at == m.meter.size() || m.meter[at] == '\r' || m.meter[at] == '\n') {
            EXPECT_LE(at - start, 39u) << "too wide: \"" << m.meter.substr(start, at - start) << "\"";
            lines += at > start;
            start = at + 1;
        }
    }
    EXPECT_GE(lines, 3u) << m.meter;
    EXPECT_NE(m.meter.find("2.0 MiB / 2.0 MiB  100.0%"), std::string::npos) << m.meter;
    EXPECT_NE(m.meter.find("2.0 MiB in "), std::string::npos) << m.meter;
}

// A resumed transfer's summary names what was verified and what was sent,
// and its rate is that of what was sent.
TEST(Progress, AResumedSummaryNamesWhatWasVerifiedAndWhatWasSent)
{
    const MeteredRun m = run_with_terminal(pattern(4 << 20).substr(0, 2 << 20), 4 << 20, 0, {}, {"--resume"});
    EXPECT_EQ(m.sender.status, 0) << m.sender.out;
    EXPECT_EQ(m.receiver.status, 0) << m.receiver.out;
    const std::size_t summary = m.meter.find("4.0 MiB (4194304 bytes): 2.0 MiB verified, 2.0 MiB sent in ");
    ASSERT_NE(summary, std::string::npos) << m.meter;
    const std::string line = m.meter.substr(summary, m.meter.find('\n', summary) - summary);
    EXPECT_NE(line.find(" s at "), std::string::npos) << line;
    EXPECT_NE(line.find("/s"), std::string::npos) << line;
}

TEST(Progress, AFailureEndsTheMetersLine)
{
    // The receiver refuses its existing destination after the header; the
    // sender, already drawing, fails, and its meter line is ended. The file
    // is larger than both ends' socket buffers together, so the sender cannot
    // have sent it all, however slow the receiver is to refuse.
    const MeteredRun m = run_with_terminal("kept", 64ll << 20);
    EXPECT_EQ(m.receiver.status, 80);
    EXPECT_EQ(m.sender.status, 1);
    ASSERT_FALSE(m.meter.empty());
    EXPECT_EQ(m.meter.back(), '\n') << m.meter;
    EXPECT_EQ(m.meter.find("average"), std::string::npos) << m.meter;
}

TEST(Limit, EitherEndKeepsTheTransferToTheRate)
{
    // Never faster than the rate allows, from the first byte on (the bucket
    // starts empty and holds a tenth of a second, or one record, at the
    // most), and, generously for a busy machine, not ten times slower. The
    // tight figures are the benchmark's (bench/limit.py).
    struct Row {
        long long size;
        const char* limit;
        double rate;
    } rows[] = {{6 << 20, "2M", 2 << 20}, {100000, "20K", 20 << 10}, {300000, "62.5K", 62.5 * 1024}};
    for (const auto& row : rows) {
        for (const bool sender_limits : {true, false}) {
            SCOPED_TRACE(std::string(row.limit) + (sender_limits ? ", the sender limits" : ", the receiver limits"));
            Scenario s = transfer("ssr", "cli", static_cast<std::size_t>(row.size));
            s.name = "limited";
            Command& limited = sender_limits ? s.connector : s.listener;
            limited = with_option(limited, {"--limit", row.limit});
            s.timeout = milliseconds(80000);
            const auto start = std::chrono::steady_clock::now();
            expect_scenario(s, run_scenario(s));
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            EXPECT_GE(seconds, (static_cast<double>(row.size) - 16384) / (row.rate * 1.05));
            EXPECT_LE(seconds, 10.0 * static_cast<double>(row.size) / row.rate);
        }
    }
}

TEST(Limit, AReceiverWhoseSenderVanishesReportsTheSessionsEnd)
{
    // The pacing receiver leaves the sender blocked inside a record; killed
    // there, it ends the connection mid-record, which the receiver reports
    // as the premature end it is, as it does without the limit.
    Scenario s = transfer("ssr", "cli", 64 << 20);
    s.listener = with_option(s.listener, {"--limit", "4M"});
    s.while_running = [](const std::string& dir, int, pid_t, pid_t sender) {
        ASSERT_TRUE(wait_for_file(dir + "/dst", 1 << 20));
        kill(sender, SIGKILL);
    };
    s.want_listener = {1, kPreamble + expecting_text(64 << 20) +
                              "gnutls_record_recv(): GNUTLS_E_PREMATURE_TERMINATION\r\n"};
    s.want_connector = {0, kPreamble, true};
    s.want_connector.signal = SIGKILL;
    s.want_file = holds_pattern_prefix(64 << 20);
    expect_scenario(s, run_scenario(s));
}

// The share of the first `length` bytes of `path` (all of it when 0) in the
// page cache, from 0 to 1; -1 when it cannot be told.
double cached_share(const std::string& path, std::size_t length = 0)
{
    const int fd = open(path.c_str(), O_RDONLY);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size == 0)
        return -1;
    const std::size_t size = length != 0 ? length : static_cast<std::size_t>(st.st_size);
    void* view = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (view == MAP_FAILED)
        return -1;
    const long page = sysconf(_SC_PAGESIZE);
    std::vector<unsigned char> pages((size + static_cast<std::size_t>(page) - 1) / static_cast<std::size_t>(page));
    const bool told = mincore(view, size, pages.data()) == 0;
    munmap(view, size);
    if (!told)
        return -1;
    std::size_t cached = 0;
    for (unsigned char p : pages)
        cached += p & 1;
    return static_cast<double>(cached) / static_cast<double>(pages.size());
}

// Drops `path` from the page cache, then reads it whole when it is to be cached.
void set_cached(const std::string& path, bool cached)
{
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << path;
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
    if (cached)
        read_file(path);
}

// How often the page cache was dropped whole on this machine
// (echo N > /proc/sys/vm/drop_caches); -1 when it cannot be told.
long long cache_drops()
{
    const std::string vmstat = read_file("/proc/vmstat");
    const auto at = vmstat.find("\ndrop_pagecache ");
    return at == std::string::npos ? -1 : std::atoll(vmstat.c_str() + at + 16);
}

// DAMON's files in sysfs answer EBUSY while another process is using them
// (tests running side by side all look): a read or write of one, tried
// again for up to a second until it goes through; false when it never did.
bool damon_file(const std::string& path, std::string* contents, const char* command = nullptr)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int fd = open(path.c_str(), command ? O_WRONLY : O_RDONLY);
        if (fd < 0)
            return false;
        char text[256];
        const ssize_t n = command ? write(fd, command, std::strlen(command)) : read(fd, text, sizeof text);
        const int error = errno;
        close(fd);
        if (n >= 0) {
            if (contents)
                contents->assign(text, static_cast<std::size_t>(n));
            return true;
        }
        if (error != EBUSY)
            return false;
        usleep(10000);
    }
    return false;
}

// Bytes paged out so far by the kernel's own proactive reclaim (DAMON
// schemes whose action is pageout; their counts are brought up to date
// first); -1 when none runs, -2 when one runs but its counts could not be
// read.
long long damon_paged_out()
{
    const std::string admin = "/sys/kernel/mm/damon/admin/kdamonds/";
    long long total = -1;
    for (int k = 0; file_exists(admin + std::to_string(k)); ++k) {
        const std::string kdamond = admin + std::to_string(k) + "/";
        std::string state;
        if (!damon_file(kdamond + "state", &state))
            return -2;
        if (state.rfind("on", 0) != 0)
            continue;
        if (!damon_file(kdamond + "state", nullptr, "update_schemes_stats"))
            return -2;
        for (int c = 0; file_exists(kdamond + "contexts/" + std::to_string(c)); ++c)
            for (int n = 0;; ++n) {
                const std::string scheme = kdamond + "contexts/" + std::to_string(c) + "/schemes/" + std::to_string(n);
                if (!file_exists(scheme))
                    break;
                std::string action, applied;
                if (!damon_file(scheme + "/action", &action))
                    return -2;
                if (action.rfind("pageout", 0) != 0)
                    continue;
                if (!damon_file(scheme + "/stats/sz_applied", &applied))
                    return -2;
                total = std::max(total, 0LL) + std::atoll(applied.c_str());
            }
    }
    return total;
}

// This machine's host may take back page cache on its own while a test
// runs: it drops the whole cache now and then, and a kernel thread pages
// out memory it finds cold (DAMON). A control file, cached before the files
// under test and never touched by the transfer, shows when it did, and so
// do the kernel's counts: runs `s` (whose prepare caches the files under
// test, or not) up to five times until the control kept every page,
// nothing dropped the cache, and the files under test lost nothing
// (`lost`, in bytes, asked after each run) or the proactive reclaim paged
// out nothing at all; false when that never happened. The reclaim's count
// covers the whole machine, so any of it may have been the files' pages:
// a loss beside it says nothing of the transfer.
bool run_undisturbed(Scenario s, std::size_t size, const std::function<double()>& lost)
{
    double control = -1;
    s.prepare = [prepare = s.prepare, size](const std::string& dir) {
        write_file(dir + "/control", pattern(size));
        set_cached(dir + "/control", true);
        prepare(dir);
    };
    s.inspect = [inspect = s.inspect, &control](const std::string& dir) {
        inspect(dir);
        control = cached_share(dir + "/control");
    };
    for (int attempt = 0; attempt < 5; ++attempt) {
        const long long drops = cache_drops(), paged_out = damon_paged_out();
        expect_scenario(s, run_scenario(s));
        // A count that could not be read may have hidden a reclaim.
        const long long paged_after = damon_paged_out();
        const bool reclaimed = paged_out == -2 || paged_after == -2 || (paged_out >= 0 && paged_after != paged_out);
        if (control >= 0.99 && cache_drops() == drops && (lost() <= 0 || !reclaimed))
            return true;
    }
    return false;
}

TEST(PageCache, TheSenderLeavesItAsItFoundIt)
{
    // A source that was cached stays cached; one that was not is not left
    // there (the receiver's copy leaves the cache anyway).
    constexpr std::size_t size = 48 << 20;
    for (const bool cached_before : {true, false}) {
        SCOPED_TRACE(cached_before ? "cached before" : "cold before");
        Scenario s = transfer("ssr", "cli", size);
        s.name = "page_cache";
        double before = -1, after = -1;
        s.prepare = [&](const std::string& dir) {
            set_cached(dir + "/src", cached_before);
            before = cached_share(dir + "/src");
        };
        s.inspect = [&](const std::string& dir) { after = cached_share(dir + "/src"); };
        const bool undisturbed =
            run_undisturbed(s, size, [&] { return cached_before ? (before - after) * static_cast<double>(size) : 0; });
        if (before < 0 || (cached_before ? before < 0.99 : before > 0.01))
            GTEST_SKIP() << "this file system cannot say, or will not drop, what it caches (" << before << ")";
        if (!undisturbed)
            GTEST_SKIP() << "the machine kept taking back page cache while the transfer ran";
        if (cached_before)
            EXPECT_GE(after, 0.99);
        else
            EXPECT_LE(after, 0.1);
    }
}

// Every other stripe of `stripe` bytes of the file put in the page cache,
// without the read-ahead that would cache the stripes between.
void cache_stripes(const std::string& path, std::size_t stripe)
{
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << path;
    posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    std::string part(stripe, '\0');
    for (off_t at = 0; pread(fd, part.data(), stripe, at) > 0; at += 2 * static_cast<off_t>(stripe)) {
    }
    close(fd);
}

TEST(PageCache, ASourceCachedInPartsArrivesWhole)
{
    // What is cached is read where it is cached, the rest from the file, in
    // turns, and a turn must not lose the place in the file.
    constexpr std::size_t size = 24 << 20;
    Scenario s = transfer("ssr", "cli", size);
    s.name = "source_in_parts";
    double before = -1;
    s.prepare = [&](const std::string& dir) {
        set_cached(dir + "/src", false);
        cache_stripes(dir + "/src", 3 << 20);
        before = cached_share(dir + "/src");
    };
    expect_scenario(s, run_scenario(s));
    if (before < 0.2 || before > 0.8)
        GTEST_SKIP() << "this file system would not cache the source in parts (" << before << ")";
}

// The received copy is written past the page cache where the file system
// allows it, and through the cache, with the same outcome, where it refuses
// the open or the writes.
TEST(PageCache, TheReceivedCopyIsWrittenPastItWhereTheFileSystemAllows)
{
    // Whole chunks, then a tail that is not a whole block.
    constexpr std::size_t size = (24 << 20) + 5;
    struct Path {
        const char* name;
        const char* setting; // of the preloaded disk
        const char* noted;   // what it notes of the refusal
    };
    for (const Path path : {Path{"past the cache", "DIRECT_DELAY_MS=0", "slow write\n"},
                            Path{"open refused", "NO_DIRECT=1", "open refused\n"},
                            Path{"writes refused", "DIRECT_REFUSED=1", "write refused\n"}}) {
        SCOPED_TRACE(path.name);
        Scenario s = transfer("ssr", "cli", size);
        s.name = "received_copy";
        s.listener_options.env = preloaded_disk_env({path.setting, "DIRECT_LOG={dir}/direct.log"});
        double copy = -1;
        std::string noted;
        s.inspect = [&](const std::string& dir) {
            copy = cached_share(dir + "/dst");
            noted = read_file(dir + "/direct.log");
        };
        expect_scenario(s, run_scenario(s));
        EXPECT_NE(noted.find(path.noted), std::string::npos) << noted;
        // The machine may take back cache, never add to it: a copy that
        // went past the cache cannot look cached.
        if (path.setting == std::string("DIRECT_DELAY_MS=0")) {
            EXPECT_LE(copy, 0.05) << "the received copy filled the page cache";
        }
    }
}

TEST(PageCache, ResumingLeavesBothFilesAsItFoundThem)
{
    // The verification reads the source and the destination's prefix; what
    // each end found cached stays cached, what it brought in goes. The new
    // tail is the receiver's own and leaves the cache anyway.
    constexpr std::size_t size = 48 << 20, held = 40 << 20;
    for (const bool cached_before : {true, false}) {
        SCOPED_TRACE(cached_before ? "cached before" : "cold before");
        Scenario s = transfer("ssr", "cli", size);
        s.name = "page_cache_resumed";
        s.listener = with_option(s.listener, {"--resume"});
        want_resumed(s, size, held);
        double source_before = -1, prefix_before = -1, source_after = -1, prefix_after = -1;
        s.prepare = [&](const std::string& dir) {
            write_file(dir + "/dst", pattern(size).substr(0, held));
            set_cached(dir + "/src", cached_before);
            set_cached(dir + "/dst", cached_before);
            source_before = cached_share(dir + "/src");
            prefix_before = cached_share(dir + "/dst", held);
        };
        s.inspect = [&](const std::string& dir) {
            source_after = cached_share(dir + "/src");
            prefix_after = cached_share(dir + "/dst", held);
        };
        const bool undisturbed = run_undisturbed(s, size, [&] {
            return cached_before ? (source_before - source_after) * static_cast<double>(size) +
                                       (prefix_before - prefix_after) * static_cast<double>(held)
                                 : 0;
        });
        const double low = std::min(source_before, prefix_before), high = std::max(source_before, prefix_before);
        if (low < 0 || (cached_before ? low < 0.99 : high > 0.01))
            GTEST_SKIP() << "this file system cannot say, or will not drop, what it caches";
        if (!undisturbed)
            GTEST_SKIP() << "the machine kept taking back page cache while the transfer ran";
        if (cached_before) {
            EXPECT_GE(source_after, 0.99);
            EXPECT_GE(prefix_after, 0.99);
        } else {
            EXPECT_LE(source_after, 0.1);
            EXPECT_LE(prefix_after, 0.1);
        }
    }
}

} // namespace

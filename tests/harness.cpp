/*
 * Runs a listener and a connector as real child processes in a scratch folder and compares their
 * output, exit and file with what a Scenario expects. Commands keep placeholders such as {port}
 * until run_scenario expands them, starts the listener, waits until the kernel shows its port,
 * starts the connector and reaps both with finish; expect_scenario then judges the PairOutcome.
 * The wait functions poll /proc, pipes or files, so that a test can act at a known moment.
 * Certificates and the log folder are made on first use and shared by the whole test process,
 * while relay_once sits between two peers to damage or cut their stream.
 */
#include "harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testing_support {

// Outputs are compared byte for byte, so the \r\n endings here are part of what is expected.
const std::string kPreamble = "Connecting socket... done!\r\nTLS handshake... done!\r\n\r\n";

// The sanitizer lets a later setting win over an earlier one, so this goes last and the caller's
// own options are kept. With the variable unset the value is just ":detect_leaks=0"; the leading
// colon is an empty separator.
std::string untraceable_checks_off()
{
    const char* options = std::getenv("ASAN_OPTIONS");
    return std::string("ASAN_OPTIONS=") + (options ? options : "") + ":detect_leaks=0";
}

std::string dovekite_path() { return DOVEKITE_BIN; }
std::string peer_path() { return PEER_BIN; }
std::string keygen_path() { return KEYGEN_BIN; }
std::string failing_disk_path() { return FAILING_DISK_LIB; }

std::vector<std::string> preloaded_disk_env(std::initializer_list<std::string> settings)
{
    // AddressSanitizer stops a program at start when its runtime is not the first library, so that
    // check is turned off. The caller's settings come last, and spawn applies them in order, so a
    // repeated name replaces the value set here.
    const char* options = std::getenv("ASAN_OPTIONS");
    // The preloaded library comes before the sanitizer's runtime.
    std::vector<std::string> env{"LD_PRELOAD=" + failing_disk_path(),
                                 std::string("ASAN_OPTIONS=") + (options ? options : "") + ":verify_asan_link_order=0"};
    env.insert(env.end(), settings.begin(), settings.end());
    return env;
}

std::vector<std::string> failing_disk_env(int after)
{
    return preloaded_disk_env({"FAIL_AFTER=" + std::to_string(after)});
}

namespace {

std::string make_temp_dir()
{
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern_buf[] = "/tmp/dovekite-test-XXXXXX";
    if (!mkdtemp(pattern_buf))
        throw std::runtime_error("mkdtemp failed");
    return pattern_buf;
}

void shell(const std::string& command)
{
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("command failed: " + command);
}

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// expanded again: "a" to "aa" turns "aba" into "aabaa" and ends. `from` must not be empty, because
// an empty string is found at each position and the loop would not finish.
void replace_all(std::string& text, const std::string& from, const std::string& to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

const std::string& cert_dir();

} // namespace

std::string expand(const std::string& arg, const std::string& dir, int port)
{
    std::string s = arg;
    replace_all(s, "{dir}", dir);
    replace_all(s, "{port}", std::to_string(port));
    // The first call of cert_dir generates keys with openssl, which is slow, so commands that name
    // no certificate skip it.
    if (s.find("{certs}") != std::string::npos)
        replace_all(s, "{certs}", cert_dir());
    replace_all(s, "{dovekite}", dovekite_path());
    replace_all(s, "{peer}", peer_path());
    replace_all(s, "{keygen}", keygen_path());
    return s;
}

std::string expecting_text(unsigned long long n) { return "Expecting " + std::to_string(n) + " bytes...\r\n"; }

std::string sending_done_text(unsigned long long n)
{
    return "Completed sending the file, sent all " + std::to_string(n) + " bytes\r\n";
}

std::string receiving_done_text(unsigned long long n)
{
    return "Completed recieving the file, got all " + std::to_string(n) + " bytes\r\n";
}

std::string sent_text(unsigned long long n) { return kPreamble + sending_done_text(n); }

// A size of zero is expected to be reported as unknown and ended by EOF, so neither the
// "Expecting" line nor the usual closing line appears.
std::string received_text(unsigned long long n)
{
    if (n == 0)
        return kPreamble + "Receiving a file of unknown size...\r\nGot EOF from peer. Received 0 bytes total\r\n";
    return kPreamble + expecting_text(n) + receiving_done_text(n);
}

std::string resuming_text(unsigned long long verified)
{
    return "Resuming after " + std::to_string(verified) + " verified bytes\r\n";
}

// The outputs of a resumed transfer of `size` bytes after `verified` verified ones.
void want_resumed(Scenario& s, unsigned long long size, unsigned long long verified)
{
    // The mode follows the program name, or comes one later when with_option has put --resume
    // there, so the options must be in place before this is called. Both sides print the resuming
    // line, but the receiver announces the expected size first.
    const std::string& listener_mode = s.listener[1] == "--resume" ? s.listener[2] : s.listener[1];
    Want receiver, sender;
    receiver.out = kPreamble + expecting_text(size) + resuming_text(verified) + receiving_done_text(size);
    sender.out = kPreamble + resuming_text(verified) + sending_done_text(size);
    const bool listener_receives = listener_mode[2] == 'r';
    s.want_listener = listener_receives ? receiver : sender;
    s.want_connector = listener_receives ? sender : receiver;
}

// The options go straight after the program name and keep their order. The command must hold at
// least that name; it is taken by value, so the caller's copy stays as it was.
Command with_option(Command command, std::initializer_list<std::string> options)
{
    command.insert(command.begin() + 1, options);
    return command;
}

// Gives the mode of the other end by turning each of the first three letters: "scr" becomes "css".
// Letters are tested against 's' alone, so another value in one of these places becomes 's'.
std::string complement(const std::string& mode)
{
    std::string other = mode;
    other[0] = mode[0] == 's' ? 'c' : 's';
    other[1] = mode[1] == 's' ? 'c' : 's';
    other[2] = mode[2] == 's' ? 'r' : 's';
    return other;
}

// The third letter of the mode decides which end gets "src" and which gets "dst", and the expected
// texts follow it. For example, ("scr", "-", 5) is named Transfer_scr_noauth_5; its listener
// receives into dst and its connector runs "css" on src.
Scenario transfer(const std::string& mode, const std::string& client, std::size_t size)
{
    const bool listener_sends = mode[2] == 's';
    Scenario s;
    s.name = "Transfer_" + mode + "_" + (client == "-" ? "noauth" : client) + "_" + std::to_string(size);
    s.listener = dovekite_cmd(mode, listener_sends ? "src" : "dst", "srv", client);
    s.connector = dovekite_cmd(complement(mode), listener_sends ? "dst" : "src", "srv", client);
    s.source_size = static_cast<long long>(size);
    (listener_sends ? s.want_listener : s.want_connector).out = sent_text(size);
    (listener_sends ? s.want_connector : s.want_listener).out = received_text(size);
    s.want_file = holds_pattern(size);
    return s;
}

Command dovekite_cmd(const std::string& mode, const std::string& file, const std::string& server,
                     const std::string& client, const std::string& peer)
{
    // "-" and names with a folder of their own are kept as they are.
    auto base = [](const std::string& name) {
        return name == "-" || name[0] == '{' || name[0] == '/' ? name : "{certs}/" + name;
    };
    // A search from the right that may start no later than position 0 can match only at the front,
    // so this asks whether the file is absolute. "src" becomes "{dir}/src", while "/tmp/x" stays.
    return {"{dovekite}", mode, base(server), base(client), peer, "{port}",
            file.rfind('/', 0) == 0 ? file : "{dir}/" + file};
}

// {dir} expands to nothing here, so "src" would end up as "/src"; pass an absolute file.
Command dovekite_command(const std::string& mode, int port, const std::string& file)
{
    Command args = dovekite_cmd(mode, file);
    for (auto& a : args)
        a = expand(a, "", port);
    return args;
}

TempDir::TempDir() : path(make_temp_dir()) {}
// Reports failure instead of throwing as shell does, because ~TempDir uses it and an exception
// leaving a destructor ends the program.
bool try_shell(const std::string& command) { return std::system(command.c_str()) == 0; }

TempDir::~TempDir() { try_shell("rm -rf '" + path + "'"); }

Process spawn(const Command& args, const SpawnOptions& options)
{
    static int counter = 0;
    // Removed when the test process exits. The forked child leaves by exec or _exit, which run no
    // destructors, so it cannot delete this folder from under its parent.
    static const TempDir logs;
    Process p;
    const std::string stem = logs / std::to_string(getpid()) + "-" + std::to_string(++counter);
    p.out_path = stem + ".out";
    p.err_path = stem + ".err";
    std::vector<char*> argv;
    // argv borrows the strings of `args`, which outlive the exec; the closing null is how execvp
    // finds the end.
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    p.pid = fork();
    if (p.pid < 0)
        throw std::runtime_error("fork failed");
    if (p.pid == 0) {
        // A given descriptor wins over a path, and with neither the child reads /dev/null, so it
        // meets end of file at once instead of waiting on the terminal.
        const int in = options.stdin_fd >= 0 ? options.stdin_fd
                       : open(options.stdin_path.empty() ? "/dev/null" : options.stdin_path.c_str(), O_RDONLY);
        const int out = open(p.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = options.stderr_fd >= 0 ? options.stderr_fd
                                                : open(p.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // 126 means the files could not be set up and 127 that the program could not be started;
        // finish reports either as an ordinary exit status.
        if (in < 0 || out < 0 || err < 0)
            _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // Nothing else of the test process leaks into the child.
        for (int fd = 3; fd < 1024; ++fd)
            close(fd);
        // This leaves descriptor 1 unused, not redirected, so the next file the program opens can
        // be given that number.
        if (options.close_stdout)
            close(1);
        // An ignored signal stays ignored across exec, whereas a handler would be reset.
        for (int signal_number : options.ignored_signals)
            signal(signal_number, SIG_IGN);
        // A negative limit means none, while 0 is a real limit. It also covers the child's own
        // log, which is a regular file. Passing it raises SIGXFSZ, or makes the write fail with
        // EFBIG when that signal is ignored.
        if (options.file_size_limit >= 0) {
            const rlimit limit{static_cast<rlim_t>(options.file_size_limit),
                               static_cast<rlim_t>(options.file_size_limit)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        // putenv keeps the pointer and copies nothing, so the strings must live until the exec.
        // Being past the fork, this leaves the test process's environment alone.
        for (const auto& e : options.env)
            putenv(const_cast<char*>(e.c_str()));
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return p;
}

// Polls instead of blocking so that the timeout can be kept. A timeout of zero gives one look and
// then kills a process that is still running.
Outcome finish(Process& process, milliseconds timeout)
{
    Outcome o;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int wstatus = 0;
    for (;;) {
        const pid_t r = waitpid(process.pid, &wstatus, WNOHANG);
        if (r == process.pid)
            break;
        if (std::chrono::steady_clock::now() >= deadline) {
            o.timed_out = true;
            kill(process.pid, SIGKILL);
            // SIGKILL cannot be caught, so this wait may block; it also reaps the process so that
            // no zombie stays.
            waitpid(process.pid, &wstatus, 0);
            break;
        }
        std::this_thread::sleep_for(milliseconds(2));
    }
    // After a timeout the end was caused by the kill above, so neither status nor signal is
    // recorded and timed_out alone tells the story.
    if (WIFEXITED(wstatus) && !o.timed_out)
        o.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus) && !o.timed_out)
        o.signal = WTERMSIG(wstatus);
    o.out = read_file(process.out_path);
    // spawn makes no such file when standard error went to a descriptor of the caller's.
    o.err = file_exists(process.err_path) ? read_file(process.err_path) : "";
    unlink(process.out_path.c_str());
    unlink(process.err_path.c_str());
    // waitpid and kill take -1 to mean many processes at once, so a Process must not be finished
    // twice.
    process.pid = -1;
    return o;
}

Outcome run(const Command& args, const SpawnOptions& options, milliseconds timeout)
{
    Process p = spawn(args, options);
    return finish(p, timeout);
}

int listen_loopback(int& port)
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which lets the kernel choose a free one; getsockname then tells which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 16) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("cannot listen on the loopback");
    port = ntohs(a.sin_port);
    return s;
}

// The port is released before it is returned, so it was free a moment ago but is not reserved.
int free_port()
{
    int port = 0;
    close(listen_loopback(port));
    return port;
}

namespace {

// One line of the kernel's TCP tables: "sl local_address rem_address st
// tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ...", addresses
// as hex ADDRESS:PORT.
struct TcpEntry {
    std::string local, state, queues, inode;
};

// The TCP sockets (IPv4 and IPv6) in `pid`'s network, or this process's
// when `pid` is 0: a process may live in a network namespace of its own.
std::vector<TcpEntry> tcp_entries(pid_t pid)
{
    std::vector<TcpEntry> entries;
    for (const char* table : {"/net/tcp", "/net/tcp6"}) {
        // The table under a process's own /proc folder shows its network namespace. If the process
        // is gone or the table is absent, read_file gives an empty text and there are simply no
        // entries.
        std::istringstream lines(read_file((pid > 0 ? "/proc/" + std::to_string(pid) : std::string("/proc")) + table));
        std::string line;
        std::getline(lines, line); // the heading
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            // These fields are read only to step over them; the two queue sizes arrive as one
            // word, joined by a colon.
            std::string slot, remote, timer, retransmits, uid, timeout;
            TcpEntry entry;
            fields >> slot >> entry.local >> remote >> entry.state >> entry.queues >> timer >> retransmits >> uid >>
                timeout >> entry.inode;
            entries.push_back(entry);
        }
    }
    return entries;
}

// The kernel prints the state as two hex digits, so they are compared as text.
constexpr char TCP_LISTEN[] = "0A", TCP_ESTABLISHED[] = "01";

} // namespace

// Looks the port up in the kernel's tables instead of connecting, so the listener does not spend
// an accept on the probe. Port 4433 is sought as ":1151" at the end of the local address, whatever
// that address is. An owner of 0 searches this process's network and skips the check for an early
// end.
bool wait_listening(int port, pid_t owner, milliseconds timeout)
{
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        siginfo_t info{};
        // WNOWAIT leaves the ended process for finish to reap and collect its status. While the
        // process still runs, waitid also returns 0 but leaves si_pid at 0, hence the zeroed info
        // and the comparison.
        if (owner > 0 && waitid(P_PID, static_cast<id_t>(owner), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == owner)
            return false; // it ended without ever listening
        // The owner's own view.
        for (const TcpEntry& entry : tcp_entries(owner))
            if (entry.state == TCP_LISTEN && entry.local.size() > 5 &&
                entry.local.compare(entry.local.size() - 5, 5, wanted) == 0)
                return true;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return false;
}

namespace {

// The process sleeps in this system call (x86-64 numbers).
bool in_syscall(pid_t pid, int number)
{
    std::istringstream fields(read_file("/proc/" + std::to_string(pid) + "/syscall"));
    int current = -1;
    fields >> current;
    return current == number;
}

// The inodes of the sockets `pid` holds open.
std::set<std::string> socket_inodes(pid_t pid)
{
    std::set<std::string> inodes;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    // Each entry is a link; one such as "socket:[12345]" gives "12345", the same text the TCP
    // tables print, so the two can be matched as strings. A process that has gone gives an empty
    // set.
    DIR* dir = opendir(fds.c_str());
    if (dir == nullptr)
        return inodes;
    while (const dirent* e = readdir(dir)) {
        char target[64] = {};
        const std::string link = fds + "/" + e->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) > 0 && std::strncmp(target, "socket:[", 8) == 0)
            inodes.insert(std::string(target + 8, std::strcspn(target + 8, "]")));
    }
    closedir(dir);
    return inodes;
}

// What `pid`'s own established TCP connections hold: bytes sent and not yet
// acknowledged, and bytes received and not yet read. Connections of other
// processes in the same network (tests running beside this one) are not
// counted.
struct TcpQueues {
    unsigned long unacknowledged = 0, unread = 0;
};

TcpQueues tcp_queues(pid_t pid)
{
    TcpQueues queues;
    const std::set<std::string> own = socket_inodes(pid);
    // The sizes are hex, sent before received: "00000010:00000000" adds 16 unacknowledged bytes
    // and none unread. A process without an established connection, or one that has ended, totals
    // zero for both.
    for (const TcpEntry& entry : tcp_entries(pid)) {
        if (entry.state != TCP_ESTABLISHED || own.count(entry.inode) == 0)
            continue;
        const auto colon = entry.queues.find(':');
        queues.unacknowledged += std::stoul(entry.queues.substr(0, colon), nullptr, 16);
        queues.unread += std::stoul(entry.queues.substr(colon + 1), nullptr, 16);
    }
    return queues;
}

// These numbers hold for x86-64 alone; on another architecture they name other calls and the waits
// would look for the wrong thing.
constexpr int SYS_READ = 0, SYS_POLL = 7, SYS_RECVFROM = 45;

// The deadline is tested before the condition, so a timeout of zero returns false without looking.
bool wait_until(const std::function<bool()>& done, milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done())
            return true;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return false;
}

} // namespace

// A sender of 0 or less leaves the receiver's half as the sole test. An acknowledgement only means
// that the peer's kernel has the bytes, so the receiver's unread count and its waiting call are
// checked as well.
bool wait_caught_up(pid_t receiver, pid_t sender, milliseconds timeout)
{
    // In the order the bytes travel, so that a later look cannot miss
    // bytes that moved on after an earlier one.
    return wait_until(
        [&] {
            // A receiver that bounds its wait sleeps in poll, not in recv.
            return (sender <= 0 || (in_syscall(sender, SYS_READ) && tcp_queues(sender).unacknowledged == 0)) &&
                   tcp_queues(receiver).unread == 0 &&
                   (in_syscall(receiver, SYS_RECVFROM) || in_syscall(receiver, SYS_POLL));
        },
        timeout);
}

bool wait_answered(pid_t receiver, const std::string& file, milliseconds timeout)
{
    char wanted[PATH_MAX];
    // The links under /proc show full paths with symbolic links resolved, so the name must be
    // brought to that form to compare equal. A file that does not exist yet returns false at once,
    // without waiting.
    if (realpath(file.c_str(), wanted) == nullptr)
        return false;
    const auto holds_file = [&] {
        const std::string fds = "/proc/" + std::to_string(receiver) + "/fd";
        DIR* dir = opendir(fds.c_str());
        if (dir == nullptr)
            return false;
        bool held = false;
        while (const dirent* entry = readdir(dir)) {
            char target[PATH_MAX];
            // readlink adds no terminating zero, so the text is built from the returned length.
            // Entries that are not links, such as "." and "..", return -1 and are passed over.
            const ssize_t n = readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target - 1);
            if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == wanted)
                held = true;
        }
        closedir(dir);
        return held;
    };
    // Holding the file, it reads and tags it, answers, then waits, bounded.
    return wait_until(
        [&] {
            return holds_file() && tcp_queues(receiver).unread == 0 &&
                   (in_syscall(receiver, SYS_RECVFROM) || in_syscall(receiver, SYS_POLL));
        },
        timeout);
}

// Delivered means acknowledged by the peer's kernel, not read by its program. A sender that has
// already ended holds no sockets and so counts as delivered.
bool wait_delivered(pid_t sender, milliseconds timeout)
{
    return wait_until([&] { return tcp_queues(sender).unacknowledged == 0; }, timeout);
}

// An empty pipe shows that the reader has taken the bytes, not that it has finished acting on
// them.
bool wait_drained(int pipe_end, milliseconds timeout)
{
    return wait_until(
        [&] {
            int held = -1;
            return ioctl(pipe_end, FIONREAD, &held) == 0 && held == 0;
        },
        timeout);
}

// A size of 0 waits for the file merely to exist; a larger size is met as soon as the file has
// grown that far, even if it is still being written.
bool wait_for_file(const std::string& path, long long size)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        struct stat st {};
        if (stat(path.c_str(), &st) == 0 && st.st_size >= size)
            return true;
        std::this_thread::sleep_for(milliseconds(1));
    }
    return false;
}

// Looks before testing the deadline, so even a limit of zero gets one look. The whole file is read
// again each time, so text that arrives in several writes is still found.
bool wait_for_text(const std::string& path, const std::string& text, milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (read_file(path).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
}

// Reads to the end of the stream without asking for a size, because files under /proc report a
// size of zero. A file that cannot be opened gives "", the same as an empty one; use file_exists
// to tell them apart.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// stat follows symbolic links, so a link whose target is gone counts as absent.
bool file_exists(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

namespace {

const std::string& cert_dir()
{
    static const TempDir dir;
    static bool made = false;
    // Set only after the last command succeeds: if shell throws, the next call makes the whole set
    // again.
    if (!made) {
        const std::string d = dir.path;
        const std::string quiet = " >/dev/null 2>&1";
        for (const char* n : {"srv", "cli", "other"})
            shell("openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 30 -subj /CN=" + std::string(n) +
                  " -keyout " + d + "/" + n + ".key -out " + d + "/" + n + ".pem" + quiet);
        // sign(NAME, BITS, SIGNER): a pair for NAME whose certificate SIGNER's key signs.
        auto sign = [&](const std::string& name, const std::string& bits, const std::string& signer) {
            shell("openssl req -newkey rsa:" + bits + " -nodes -subj /CN=" + name + " -keyout " + d + "/" + name +
                  ".key -out " + d + "/" + name + ".csr" + quiet);
            shell("openssl x509 -req -in " + d + "/" + name + ".csr -CA " + d + "/" + signer + ".pem -CAkey " + d +
                  "/" + signer + ".key -CAcreateserial -days 30 -sha256 -out " + d + "/" + name + ".pem" + quiet);
        };
        // A signer's certificate and key must already exist, so child comes before grand. The
        // chain runs from srv to child to grand.
        sign("child", "2048", "srv");
        sign("grand", "2048", "child");
        shell("cat " + d + "/child.pem >> " + d + "/grand.pem"); // presented as the chain grand, child
        // Signed by srv just as child is; apart from its name, only the shorter key differs.
        sign("weak", "1024", "srv");
        // In OpenSSL's stock configuration the v3_req section says CA:FALSE, so leafchild gets a
        // signer that is not entitled to sign.
        shell("openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 30 -subj /CN=leaf -extensions v3_req -keyout " +
              d + "/leaf.key -out " + d + "/leaf.pem" + quiet);
        sign("leafchild", "2048", "leaf");
        // Two unrelated self-signed certificates in one file; the key copied below belongs to the
        // first.
        shell("cat " + d + "/srv.pem " + d + "/cli.pem > " + d + "/two.pem");
        shell("cp " + d + "/srv.key " + d + "/two.key");
        made = true;
    }
    return dir.path;
}

} // namespace

// Gives the path without its ending, since a name stands for both a .pem and a .key. The reference
// stays valid as more names are added, because map entries do not move. An unknown name throws and
// is not remembered.
const std::string& cert_base(const std::string& name)
{
    static std::map<std::string, std::string> bases;
    auto it = bases.find(name);
    if (it == bases.end()) {
        const std::string path = cert_dir() + "/" + name;
        if (!file_exists(path + ".pem"))
            throw std::runtime_error("no certificate " + name);
        it = bases.emplace(name, path).first;
    }
    return it->second;
}

FileWant absent() { return {FileWant::Kind::Absent, 0, -1, {}}; }
FileWant holds_pattern(std::size_t size) { return holds_start_of_pattern(size, size); }
// The file must be exactly `length` bytes long and match the start of pattern(size): with (3, 10)
// it holds the first three bytes of the ten-byte pattern.
FileWant holds_start_of_pattern(std::size_t length, std::size_t size)
{
    return {FileWant::Kind::Pattern, size, static_cast<long long>(length), {}};
}
// A length of -1 asks for no exact size, so any leading part up to `size` passes, even an empty or
// absent file.
FileWant holds_pattern_prefix(std::size_t size) { return {FileWant::Kind::Pattern, size, -1, {}}; }
FileWant holds_text(std::string text) { return {FileWant::Kind::Text, 0, -1, std::move(text)}; }

// GoogleTest finds this by its name and argument type, and prints the scenario's name instead of
// its raw bytes.
void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

PairOutcome run_scenario(const Scenario& s)
{
    TempDir dir;
    const int port = s.port ? s.port : free_port();
    // A negative size makes no source at all, while 0 makes an empty one.
    if (s.source_size >= 0)
        write_file(dir / "src", pattern(static_cast<std::size_t>(s.source_size)));
    if (!s.existing_dst.empty())
        write_file(dir / "dst", s.existing_dst);
    // Runs after both files are written, so it can still alter or remove them.
    if (s.prepare)
        s.prepare(dir.path);
    auto filled = [&](const Command& command) {
        Command c;
        for (const auto& arg : command)
            c.push_back(expand(arg, dir.path, port));
        return c;
    };
    auto filled_options = [&](SpawnOptions options) {
        options.stdin_path = expand(options.stdin_path, dir.path, port);
        for (auto& e : options.env)
            e = expand(e, dir.path, port);
        return options;
    };

    PairOutcome result;
    Process listener = spawn(filled(s.listener), filled_options(s.listener_options));
    // The connector must not start earlier, or its connection could be refused. On failure the
    // timeout of zero kills a listener that is still running, and the connector's outcome keeps
    // its defaults.
    if (!wait_listening(port, listener.pid)) {
        result.listener = finish(listener, milliseconds(0));
        ADD_FAILURE() << s.name << ": the listener never listened: " << result.listener.out;
        return result;
    }
    if (s.after_listening)
        s.after_listening(dir.path, port, listener.pid);
    Process connector = spawn(filled(s.connector), filled_options(s.connector_options));
    if (s.while_running)
        s.while_running(dir.path, port, listener.pid, connector.pid);
    // Each end gets the full timeout in turn, so a pair that hangs takes up to twice as long.
    result.connector = finish(connector, s.timeout);
    result.listener = finish(listener, s.timeout);
    // Before the file is read here, which would bring it into the cache.
    if (s.inspect)
        s.inspect(dir.path);
    // read_file cannot tell absent from empty, so existence is kept apart. Both are copied out now
    // because the folder goes when `dir` is destroyed on return.
    result.file_exists = file_exists(dir / s.file);
    result.file = read_file(dir / s.file);
    return result;
}

// Accepts an empty text; otherwise each line must start with the ten-byte prefix and end in a
// newline, so a cut-off last line fails, and so does one ending in \r\n. The cast keeps bytes from
// 0x80 up, as in UTF-8 names, from comparing as negative and being taken for control bytes.
bool only_own_lines(const std::string& err)
{
    for (std::size_t at = 0; at < err.size();) {
        if (err.compare(at, 10, "dovekite: ") != 0)
            return false;
        const std::size_t end = err.find('\n', at);
        if (end == std::string::npos)
            return false;
        // No control byte reaches the console as it came.
        for (std::size_t i = at; i < end; ++i)
            if (static_cast<unsigned char>(err[i]) < 0x20 || err[i] == 0x7F)
                return false;
        at = end + 1;
    }
    return true;
}

namespace {

void expect_end(const char* which, const Want& want, const Outcome& got)
{
    SCOPED_TRACE(which);
    EXPECT_FALSE(got.timed_out) << "it hung: " << got.out;
    EXPECT_EQ(got.signal, want.signal) << got.out;
    // A process ended by a signal has no exit status, so the status is compared only when a normal
    // end is wanted.
    if (want.signal == 0) {
        EXPECT_EQ(got.status, want.status) << got.out;
    }
    if (want.prefix) {
        EXPECT_EQ(got.out.compare(0, want.out.size(), want.out), 0) << "output: " << got.out << "\nwanted start: "
                                                                   << want.out;
    } else {
        EXPECT_EQ(got.out, want.out);
    }
    // Whatever else it says, standard error holds dovekite's own lines only.
    if (!want.err_ignored) {
        EXPECT_TRUE(only_own_lines(got.err)) << got.err;
    }
    if (!want.err_has.empty()) {
        EXPECT_NE(got.err.find(want.err_has), std::string::npos) << got.err;
    }
}

} // namespace

void expect_scenario(const Scenario& s, const PairOutcome& o)
{
    SCOPED_TRACE(s.name);
    expect_end("listener", s.want_listener, o.listener);
    expect_end("connector", s.want_connector, o.connector);
    const FileWant& want = s.want_file;
    switch (want.kind) {
    case FileWant::Kind::Unchecked:
        break;
    case FileWant::Kind::Absent:
        EXPECT_FALSE(o.file_exists) << s.file << " exists with " << o.file.size() << " bytes";
        break;
    case FileWant::Kind::Pattern:
        if (want.length >= 0) {
            EXPECT_TRUE(o.file_exists) << s.file;
            EXPECT_EQ(o.file.size(), static_cast<std::size_t>(want.length));
        }
        EXPECT_LE(o.file.size(), want.size);
        // Only as many bytes as the file holds are compared: a 4-byte file is held against the
        // first 4 of the pattern. The result is tested as a bool so that a failure does not print
        // the whole data.
        EXPECT_TRUE(pattern(want.size).compare(0, o.file.size(), o.file) == 0) << s.file << " differs";
        break;
    case FileWant::Kind::Text:
        EXPECT_TRUE(o.file_exists) << s.file;
        EXPECT_EQ(o.file, want.text);
        break;
    }
}

namespace {

void reset_socket(int s)
{
    // Lingering switched on with zero seconds makes close drop unsent data and send a reset
    // instead of an orderly end.
    const linger l{1, 0};
    setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(s);
}

} // namespace

// On success the caller owns both descriptors. On false there is nothing to close: either nobody
// came and they are untouched, or both have been closed here. The target is contacted only after a
// client has arrived.
bool accept_relayed(int listener, int target_port, milliseconds wait, int& from, int& to)
{
    pollfd lp{listener, POLLIN, 0};
    if (poll(&lp, 1, static_cast<int>(wait.count())) != 1)
        return false;
    from = accept(listener, nullptr, nullptr);
    to = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(target_port));
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (from < 0 || connect(to, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        close(from);
        close(to);
        return false;
    }
    return true;
}

// Copies both ways, but counts and harms only what comes from the accepted side. `at` is an offset
// in that stream; if fewer bytes pass, no fault happens. Both pointers must be valid, and the
// caller sets *applied to false beforehand, since here it is only ever set to true.
void relay_once(int listener, int target_port, Fault fault, std::size_t at, std::size_t* forwarded_out,
                bool* applied)
{
    int a = -1, b = -1;
    if (!accept_relayed(listener, target_port, milliseconds(20000), a, b))
        return;
    std::size_t& forwarded = *forwarded_out;
    forwarded = 0;
    bool flipped = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    char buf[65536];
    bool a_open = true, b_open = true;
    while ((a_open || b_open) && std::chrono::steady_clock::now() < deadline) {
        // poll skips negative descriptors, so a direction that has ended no longer wakes the loop.
        pollfd p[2] = {{a_open ? a : -1, POLLIN, 0}, {b_open ? b : -1, POLLIN, 0}};
        if (poll(p, 2, 200) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const int from = i == 0 ? a : b, to_fd = i == 0 ? b : a;
            ssize_t n = recv(from, buf, sizeof buf, 0);
            if (n <= 0) {
                // Passes the end of this direction on while the other stays open, so a peer that
                // has finished sending can still get its answer.
                shutdown(to_fd, SHUT_WR);
                (i == 0 ? a_open : b_open) = false;
                continue;
            }
            // True for the block holding the byte at offset `at`. With at = 100, forwarded = 96
            // and n = 10, keep is 4: bytes 96 to 99 stay whole and buf[4] is the first one
            // affected. After a flip the subtraction wraps around, but keep is then no longer
            // used.
            if (i == 0 && forwarded + static_cast<std::size_t>(n) > at) {
                const std::size_t keep = at - forwarded;
                if (fault == Fault::Flip && !flipped) {
                    // Changes one bit and no length, so the receiver gets as many bytes as were
                    // sent.
                    buf[keep] ^= 0x20;
                    flipped = true;
                    *applied = true;
                } else if (fault != Fault::Flip) {
                    *applied = true;
                    // MSG_NOSIGNAL turns writing to a closed peer into an error return; without it
                    // SIGPIPE would end the test process.
                    send(to_fd, buf, keep, MSG_NOSIGNAL);
                    if (fault == Fault::Fin) {
                        close(a);
                        close(b);
                    } else {
                        reset_socket(a);
                        reset_socket(b);
                    }
                    return;
                }
            }
            if (i == 0)
                forwarded += static_cast<std::size_t>(n);
            send(to_fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
        }
    }
    close(a);
    close(b);
}


} // namespace testing_support

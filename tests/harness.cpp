#include "harness.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testing_support {

std::string dovekite_path() { return DOVEKITE_BIN; }
std::string peer_path() { return PEER_BIN; }
std::string keygen_path() { return KEYGEN_BIN; }

std::vector<std::string> dovekite_command(const std::string& mode, int port, const std::string& file)
{
    return {dovekite_path(), mode, cert_base("srv"), cert_base("cli"), "127.0.0.1", std::to_string(port), file};
}

namespace {

std::string make_temp_dir()
{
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

} // namespace

TempDir::TempDir() : path(make_temp_dir()) {}
TempDir::~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }

Process spawn(const std::vector<std::string>& args, const SpawnOptions& options)
{
    static int counter = 0;
    static const TempDir logs;
    Process p;
    const std::string stem = logs / std::to_string(getpid()) + "-" + std::to_string(++counter);
    p.out_path = stem + ".out";
    p.err_path = stem + ".err";
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    p.pid = fork();
    if (p.pid < 0)
        throw std::runtime_error("fork failed");
    if (p.pid == 0) {
        const int in = options.stdin_fd >= 0 ? options.stdin_fd
                       : open(options.stdin_path.empty() ? "/dev/null" : options.stdin_path.c_str(), O_RDONLY);
        const int out = open(p.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = options.stderr_fd >= 0  ? options.stderr_fd
                        : options.stderr_to_stdout ? out
                                                   : open(p.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0)
            _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // Nothing else of the test process leaks into the child.
        for (int fd = 3; fd < 1024; ++fd)
            close(fd);
        if (options.close_stdout)
            close(1);
        if (options.file_size_limit >= 0) {
            signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{static_cast<rlim_t>(options.file_size_limit),
                               static_cast<rlim_t>(options.file_size_limit)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    return p;
}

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
            waitpid(process.pid, &wstatus, 0);
            break;
        }
        std::this_thread::sleep_for(milliseconds(2));
    }
    if (WIFEXITED(wstatus) && !o.timed_out)
        o.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus) && !o.timed_out)
        o.signal = WTERMSIG(wstatus);
    o.out = read_file(process.out_path);
    o.err = file_exists(process.err_path) ? read_file(process.err_path) : "";
    unlink(process.out_path.c_str());
    unlink(process.err_path.c_str());
    process.pid = -1;
    return o;
}

Outcome run(const std::vector<std::string>& args, const SpawnOptions& options, milliseconds timeout)
{
    Process p = spawn(args, options);
    return finish(p, timeout);
}

int free_port()
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(s);
        throw std::runtime_error("no free port");
    }
    close(s);
    return ntohs(a.sin_port);
}

bool wait_listening(int port, pid_t owner, milliseconds timeout)
{
    // /proc/net/tcp: "sl local_address rem_address st ..."; state 0A is LISTEN.
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        siginfo_t info{};
        if (owner > 0 && waitid(P_PID, static_cast<id_t>(owner), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == owner)
            return false; // it ended without ever listening
        std::ifstream tcp("/proc/net/tcp");
        std::string line;
        while (std::getline(tcp, line)) {
            std::istringstream fields(line);
            std::string sl, local, remote, state;
            fields >> sl >> local >> remote >> state;
            if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0)
                return true;
        }
        std::this_thread::sleep_for(milliseconds(5));
    }
    return false;
}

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

bool file_exists(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

const std::string& cert_base(const std::string& name)
{
    static const TempDir dir;
    static std::map<std::string, std::string> made;
    if (made.empty()) {
        const std::string d = dir.path;
        const std::string quiet = " >/dev/null 2>&1";
        for (const char* n : {"srv", "cli", "other"})
            shell("openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 30 -subj /CN=" + std::string(n) +
                  " -keyout " + d + "/" + n + ".key -out " + d + "/" + n + ".pem" + quiet);
        shell("openssl req -newkey rsa:2048 -nodes -subj /CN=child -keyout " + d + "/child.key -out " + d +
              "/child.csr" + quiet);
        shell("openssl x509 -req -in " + d + "/child.csr -CA " + d + "/srv.pem -CAkey " + d +
              "/srv.key -CAcreateserial -days 30 -sha256 -out " + d + "/child.pem" + quiet);
        shell("cat " + d + "/srv.pem " + d + "/cli.pem > " + d + "/two.pem");
        shell("cp " + d + "/srv.key " + d + "/two.key");
        for (const char* n : {"srv", "cli", "other", "child", "two"})
            made[n] = d + "/" + n;
    }
    const auto it = made.find(name);
    if (it == made.end())
        throw std::runtime_error("no certificate " + name);
    return it->second;
}

PairOutcome run_pair(const std::vector<std::string>& listener_args, const std::vector<std::string>& connector_args,
                     int port, const SpawnOptions& listener_options, const SpawnOptions& connector_options)
{
    Process listener = spawn(listener_args, listener_options);
    PairOutcome result;
    if (!wait_listening(port, listener.pid)) {
        result.listener = finish(listener, milliseconds(0));
        return result;
    }
    Process connector = spawn(connector_args, connector_options);
    result.connector = finish(connector);
    result.listener = finish(listener);
    return result;
}

} // namespace testing_support

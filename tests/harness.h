// Test helpers: run the built programs as child processes with bounded
// waits, make certificates, find ports on the loopback.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "pattern.h"

namespace testing_support {

using std::chrono::milliseconds;

constexpr milliseconds kRunTimeout{20000};

struct SpawnOptions {
    std::string stdin_path;      // empty: /dev/null
    long long file_size_limit = -1;  // RLIMIT_FSIZE for the child, SIGXFSZ ignored
    bool stderr_to_stdout = false;
    int stdin_fd = -1;               // when set: standard input (overrides stdin_path)
    int stderr_fd = -1;              // when set: standard error, instead of a captured file
    bool close_stdout = false;       // start without standard output
};

struct Process {
    pid_t pid = -1;
    std::string out_path;
    std::string err_path;
};

struct Outcome {
    int status = -1;      // exit status, when it exited
    int signal = 0;       // the signal that ended it, if any
    bool timed_out = false;
    std::string out;      // standard output, byte for byte
    std::string err;      // standard error
};

std::string dovekite_path();
// dovekite MODE srv cli 127.0.0.1 PORT FILE, with the test certificates.
std::vector<std::string> dovekite_command(const std::string& mode, int port, const std::string& file);
std::string peer_path();
std::string keygen_path();

Process spawn(const std::vector<std::string>& args, const SpawnOptions& options = {});
// Waits for the process at most `timeout`, then kills it (by its id).
Outcome finish(Process& process, milliseconds timeout = kRunTimeout);
Outcome run(const std::vector<std::string>& args, const SpawnOptions& options = {},
            milliseconds timeout = kRunTimeout);

// A port on 127.0.0.1 that nothing listens on now.
int free_port();
// Waits until something listens on `port` (any address); false on time-out
// or when the process `owner` (if given) has ended first.
bool wait_listening(int port, pid_t owner = -1, milliseconds timeout = milliseconds{10000});

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);
bool file_exists(const std::string& path);

struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// Certificates made once per test program: base names (no extension) in one folder.
//   srv, cli: self-signed RSA pairs; other: an unrelated pair;
//   child: a pair signed by srv; two: srv.pem and cli.pem in one file.
const std::string& cert_base(const std::string& name);

// Two instances of a transfer: the listener is started first.
struct PairOutcome {
    Outcome listener;
    Outcome connector;
};
PairOutcome run_pair(const std::vector<std::string>& listener_args, const std::vector<std::string>& connector_args,
                     int port, const SpawnOptions& listener_options = {},
                     const SpawnOptions& connector_options = {});

} // namespace testing_support

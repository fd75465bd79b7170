// Test helpers: run the built programs as child processes with bounded
// waits, make certificates, and run two-process scenarios over 127.0.0.1.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "pattern.h"

namespace testing_support {

using std::chrono::milliseconds;

constexpr milliseconds kRunTimeout{20000};

// What both ends print once the link and the handshake stand.
extern const std::string kPreamble;
// The lines of a transfer of `n` bytes: the receiver's announcement, and
// each end's success.
std::string expecting_text(unsigned long long n);
std::string sending_done_text(unsigned long long n);
std::string receiving_done_text(unsigned long long n);
// What the sender and the receiver of a whole transfer of `n` bytes print
// (0: announced as unknown).
std::string sent_text(unsigned long long n);
std::string received_text(unsigned long long n);
// What both ends of a resumed transfer print of the verified bytes.
std::string resuming_text(unsigned long long verified);

// A command line. Before it runs, these placeholders are filled in wherever
// they stand in an argument:
//   {dir}      the run's own fresh folder
//   {port}     the port the listener listens on
//   {certs}    the folder of the test certificates (see cert_base)
//   {dovekite} {peer} {keygen}  the built programs
using Command = std::vector<std::string>;

struct SpawnOptions {
    std::string stdin_path;          // empty: /dev/null
    long long file_size_limit = -1;  // RLIMIT_FSIZE for the child (SIGXFSZ left as it is)
    int stdin_fd = -1;               // when set: standard input (overrides stdin_path)
    int stderr_fd = -1;              // when set: standard error, instead of a captured file
    bool close_stdout = false;       // start without standard output
    std::vector<int> ignored_signals; // started with these signals ignored (as nohup does)
    std::vector<std::string> env;    // NAME=VALUE added to the environment
    // In a scenario, placeholders in stdin_path and env are filled in too.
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

// The environment entry a program traced with strace needs in a sanitizer
// build: LeakSanitizer cannot run under ptrace, the other checks stay on.
std::string untraceable_checks_off();

std::string dovekite_path();
std::string peer_path();
std::string keygen_path();
// A library that makes a process's writeback fail (tests/failing_disk.cpp).
std::string failing_disk_path();
// A receiver's environment with the preloaded disk (tests/failing_disk.cpp)
// and its `settings` ("NAME=value").
std::vector<std::string> preloaded_disk_env(std::initializer_list<std::string> settings);
// A disk whose writeback fails after `after` successful waits.
std::vector<std::string> failing_disk_env(int after);

// Fills in the placeholders of `arg` (see Command).
std::string expand(const std::string& arg, const std::string& dir, int port);

// dovekite MODE SERVER CLIENT PEER {port} FILE with test certificates
// ("-" stays "-"); FILE is a name in the run's folder unless it starts with '/'.
Command dovekite_cmd(const std::string& mode, const std::string& file, const std::string& server = "srv",
                     const std::string& client = "cli", const std::string& peer = "127.0.0.1");
// The same with real values, for tests that run outside a scenario.
Command dovekite_command(const std::string& mode, int port, const std::string& file);

Process spawn(const Command& args, const SpawnOptions& options = {});
// Waits for the process at most `timeout`, then kills it (by its id).
Outcome finish(Process& process, milliseconds timeout = kRunTimeout);
Outcome run(const Command& args, const SpawnOptions& options = {}, milliseconds timeout = kRunTimeout);

// A port on 127.0.0.1 that nothing listens on now.
int free_port();
// A socket listening on 127.0.0.1 at a port of the system's choice, stored in `port`.
int listen_loopback(int& port);
// Waits until something listens on `port` (any address) in the network of
// the process `owner` (if given, else this process's); false on time-out or
// when `owner` has ended first.
bool wait_listening(int port, pid_t owner = -1, milliseconds timeout = milliseconds{10000});

// Waits until `receiver` has read everything that reached it and sleeps
// waiting for more, and, when `sender` is given, until `sender` has had
// all it sent acknowledged and sleeps reading its source; false on time-out.
bool wait_caught_up(pid_t receiver, pid_t sender = -1, milliseconds timeout = milliseconds{20000});
// Waits until `receiver`, resuming, has answered the size header with the
// tags of its `file` and sleeps waiting for the sender's restart offset;
// false on time-out.
bool wait_answered(pid_t receiver, const std::string& file, milliseconds timeout = milliseconds{20000});
// Waits until everything `sender` sent has been acknowledged, so that it sits
// in the receiving end's buffers at the least; false on time-out.
bool wait_delivered(pid_t sender, milliseconds timeout = milliseconds{20000});
// Waits until the pipe of which `pipe_end` is either end holds nothing:
// its reader has taken all that was written; false on time-out.
bool wait_drained(int pipe_end, milliseconds timeout = milliseconds{20000});
// Runs `command` with the shell; true when it exited 0. For clean-ups whose
// failure changes nothing, the result may go unread.
bool try_shell(const std::string& command);
// Waits (at most 20 s) until `path` exists with at least `size` bytes.
bool wait_for_file(const std::string& path, long long size);
// Waits, at most `limit`, until `path` holds `text`: a line that a child
// writes once something happened (it listens, an attempt ended) may come a
// moment after what the test saw of it. False on time-out.
bool wait_for_text(const std::string& path, const std::string& text, milliseconds limit = milliseconds{20000});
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

// Certificates made once per test program: base names (no extension) in one
// folder ({certs}). All RSA 2048 unless said otherwise.
//   srv, cli, other: self-signed, marked as certificate authorities;
//   child: signed by srv; grand: signed by child, its .pem holding grand then child;
//   weak: an RSA 1024 key, signed by srv;
//   leaf: self-signed, not a certificate authority; leafchild: signed by leaf;
//   two: srv.pem and cli.pem in one file (with srv's key).
const std::string& cert_base(const std::string& name);

// Whether standard error holds nothing but dovekite's own lines, each
// starting "dovekite: ", with no control byte but their line ends (an
// empty one does).
bool only_own_lines(const std::string& err);

// What one end of a scenario must show.
struct Want {
    int status = 0;       // the exact exit status; a process that hung or died by a signal never matches
    std::string out;      // standard output, whole, or its start when `prefix`
    bool prefix = false;
    std::string err_has;  // standard error holds this (it always holds dovekite's own lines only)
    bool err_ignored = false; // standard error is another program's, and not looked at
    int signal = 0;       // when set: the signal that must end it (and `status` is not looked at)
};

// What the file at the end of a scenario must hold.
struct FileWant {
    enum class Kind {
        Unchecked,
        Absent,
        Pattern,  // the first `length` bytes of pattern(size), or any prefix of it when `length` is -1
        Text,     // exactly `text`
    };
    Kind kind = Kind::Unchecked;
    std::size_t size = 0;
    long long length = -1;
    std::string text;
};
FileWant absent();
// Exactly pattern(size).
FileWant holds_pattern(std::size_t size);
// Exactly the first `length` bytes of pattern(size).
FileWant holds_start_of_pattern(std::size_t length, std::size_t size);
// Some prefix of pattern(size), possibly empty or missing.
FileWant holds_pattern_prefix(std::size_t size);
FileWant holds_text(std::string text);

// Two processes over 127.0.0.1 in a fresh folder: the listener is started
// first, the connector once the listener listens.
struct Scenario {
    std::string name;               // a test name: letters, digits and '_'
    Command listener, connector;
    SpawnOptions listener_options, connector_options;
    Want want_listener, want_connector;
    long long source_size = -1;     // when set: {dir}/src holds pattern(source_size)
    std::string existing_dst;       // when set: {dir}/dst exists with this before the run
    std::string file = "dst";       // the file whose state is checked
    FileWant want_file;
    int port = 0;                   // 0: a free one
    milliseconds timeout = kRunTimeout;
    // Runs in the folder before anything starts.
    std::function<void(const std::string& dir)> prepare;
    // Runs once the listener listens, before the connector starts.
    std::function<void(const std::string& dir, int port, pid_t listener)> after_listening;
    // Runs once both have started, before they are waited for.
    std::function<void(const std::string& dir, int port, pid_t listener, pid_t connector)> while_running;
    // Runs once both have ended, before the folder goes.
    std::function<void(const std::string& dir)> inspect;
};
void PrintTo(const Scenario& scenario, std::ostream* out);
// The outputs of a resumed transfer of `size` bytes after `verified` verified ones.
void want_resumed(Scenario& s, unsigned long long size, unsigned long long verified);
// `command` with leading options, placed before the mode.
Command with_option(Command command, std::initializer_list<std::string> options);
// The other end's mode: the other TCP role, TLS role and direction.
std::string complement(const std::string& mode);
// A successful transfer of pattern(size) between two instances, the
// listener in `mode`, trusting the client `client` ("-": none).
Scenario transfer(const std::string& mode, const std::string& client, std::size_t size);

struct PairOutcome {
    Outcome listener;
    Outcome connector;
    bool file_exists = false;
    std::string file;               // the checked file's contents
};

PairOutcome run_scenario(const Scenario& scenario);
// Checks both ends and the file against what the scenario wants.
void expect_scenario(const Scenario& scenario, const PairOutcome& outcome);

// A relay between a connector and the listener at `target_port` on
// 127.0.0.1: it accepts one connection on `listener` and forwards both ways,
// counting the bytes of the connector's direction into `forwarded`. At byte
// `at` of that direction it applies `fault`: a plain close or a reset of
// both connections, or one flipped bit (at ~0: none). Gives up after 20 s;
// `applied` tells whether the stream was long enough for the fault.
enum class Fault { Fin, Reset, Flip };
// For a relay: takes one connection from `listener` (waiting at most
// `wait`) into `from`, and connects `to` to `target_port` on 127.0.0.1;
// false, with nothing left open, when either fails.
bool accept_relayed(int listener, int target_port, milliseconds wait, int& from, int& to);
void relay_once(int listener, int target_port, Fault fault, std::size_t at, std::size_t* forwarded,
                bool* applied);

} // namespace testing_support

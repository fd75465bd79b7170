// Fuzzes every byte the other end sends, through the program's own code
// and without a network: the session's record calls are replaced here
// (this executable's definitions come before the library's), so what the
// receiver and the sender read comes from the fuzzer's input, and what
// they send is dropped. Failures end the attempt (as with --retry), which
// this harness catches; the sanitizers catch the rest.
//
// Input: one byte of settings, then records, each a length byte L and L-2
// bytes of the record (L = 0: the peer's closure alert; L = 1: the
// connection breaks). The end of the input is the peer's closure.
//   settings bit 0: this end sends (else it receives)
//   bit 1: both ends agreed to resume
//   bit 2: the peer is authenticated
//   bit 3: the receiver's destination exists, with a length from the next
//          two bytes (modulo 1024, times 4099, so it may end inside a
//          block);
//          the sender's source is that long, its bytes pattern(length)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gnutls/gnutls.h>

#include "dovekite.h"
#include "pattern.h"
#include "../../transfer/transfer.h"

namespace {

const std::uint8_t* input = nullptr;
std::size_t left = 0;
std::string folder;

} // namespace

extern "C" {

ssize_t gnutls_record_recv(gnutls_session_t, void* data, size_t size)
{
    if (left == 0)
        return 0;
    const std::uint8_t length = *input++;
    --left;
    if (length == 0)
        return 0;
    if (length == 1)
        return GNUTLS_E_PREMATURE_TERMINATION;
    std::size_t record = length - 2u;
    if (record > left)
        record = left;
    if (record > size)
        record = size; // what does not fit is lost, as a short read would not lose it: rare enough
    std::memcpy(data, input, record);
    input += record;
    left -= record;
    return static_cast<ssize_t>(record);
}

ssize_t gnutls_record_send(gnutls_session_t, const void*, size_t size) { return static_cast<ssize_t>(size); }

void gnutls_record_set_timeout(gnutls_session_t, unsigned int) {}

int gnutls_bye(gnutls_session_t, gnutls_close_request_t) { return 0; }

int gnutls_prf_rfc5705(gnutls_session_t, size_t, const char*, size_t, const char*, size_t out_size, char* out)
{
    std::memset(out, 0x5a, out_size);
    return 0;
}

int LLVMFuzzerInitialize(int*, char***)
{
    // The program's lines are not the fuzzer's to show.
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
    // No file past 16 MiB: an announced length beyond is refused at once,
    // instead of space being reserved for it on the disk.
    const rlimit small{16 << 20, 16 << 20};
    setrlimit(RLIMIT_FSIZE, &small);
    char where[] = "/tmp/dovekite-fuzz-XXXXXX";
    folder = mkdtemp(where);
    std::atexit([] {
        unlink((folder + "/source").c_str());
        unlink((folder + "/destination").c_str());
        rmdir(folder.c_str());
    });
    return 0;
}

int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3)
        return 0;
    const std::uint8_t settings = data[0];
    const std::size_t length = (settings & 8) ? ((data[1] << 8 | data[2]) % 1024) * 4099u : 0;
    input = data + 3;
    left = size - 3;

    const std::string file = folder + ((settings & 1) ? "/source" : "/destination");
    unlink(file.c_str());
    if ((settings & 1) || (settings & 8)) {
        const std::string bytes = testing_support::pattern(length);
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            std::abort();
        close(fd);
    }

    g_state.session = reinterpret_cast<gnutls_session_t>(&g_state); // never used as a session
    g_state.link = -1;
    g_state.attempting = true; // a failure ends the attempt: it is caught below
    g_state.resume_agreed = (settings & 2) != 0;
    g_state.peer_authenticated = (settings & 4) != 0;
    g_state.resume_requested = true;
    g_state.mode = (settings & 1) ? MODE_SEND : 0;
    g_state.std_out = GetStdHandle(STD_OUTPUT_HANDLE);
    bool sent_whole = false;
    try {
        if (settings & 1) {
            g_state.file = CreateFileA(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
            if (g_state.file == INVALID_HANDLE_VALUE || !GetFileSizeEx(g_state.file, &g_state.length))
                std::abort();
            note_source_state();
            send_file();
            sent_whole = true;
        } else {
            receive_file(file.c_str());
        }
    } catch (const AttemptFailed&) {
    }
    g_state.attempting = false;
    end_transfer_attempt();
    end_transfer_run();
    if ((settings & 1) && !sent_whole)
        CloseHandle(g_state.file);
    return 0;
}

} // extern "C"

// The receiver: the size header, a new destination with its space reserved,
// the content until the announced length or the sender's closure, then the
// data made durable and the close.
//
// The destination's visible length is always what has been written: the
// space is reserved without growing the file, and writes reach it in
// order, so whatever ends the process, even SIGKILL, it never shows a tail
// of zeros. A failure, Ctrl-C, SIGTERM or SIGHUP leaves exactly the bytes
// that arrived (keep_what_arrived), or no file at all when none did.
//
// How the content is written, into a file or into a pipe, is the business
// of transfer/writes/; the run here opens or takes the destination, answers
// the sender, and keeps what arrived when it ends early.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include "explain.h"
#include "progress.h"
#include "transfer.h"
#include "writes/writes.h"
#include "../net/link.h"
#include "../tls/session.h"

namespace {

// The size header must come within this long of the handshake: only a peer
// that is not a sender (another receiver) keeps it waiting.
constexpr unsigned HEADER_DEADLINE_MS = 60000;
// No file can be longer: file positions are signed 64-bit numbers.
constexpr unsigned long long MAX_FILE_LENGTH = INT64_MAX;

// The destination while it is received. The section keeps an interrupt
// out while the file changes (here and in its writes), so it always finds
// a whole batch written or none of it.
struct Destination {
    bool guarded;                      // the section and the console control routine are in place
    bool open;                         // g_state.file is the destination's handle
    bool answered;                     // the resume answer has started to go out
    bool restarted;                    // the sender has said where to restart: the content goes on
    const char* name;                  // null: no file of ours to keep or remove
    // With --retry the destination stays open, and so held, from one attempt
    // to the next: `held` between them, with its length and last change as
    // the attempt left it. `created`: this run made the file.
    bool held;
    bool created;
    const char* run_name;              // the destination's name, for the run's end
    unsigned long long held_size;
    long long held_change;
    char* batch;                       // the receive buffer, kept across attempts
    CRITICAL_SECTION section;
    // An existing file as it was opened to be verified: its length and its
    // last change, of its data or of anything else.
    unsigned long long opened_size;
    long long opened_change;
    // For the words when the run is stopped: the announced length, and what
    // the file kept when it was last let go (null `kept_in`: removed).
    unsigned long long announced;
    unsigned long long kept;
    const char* kept_in;
};

Destination destination{};









// Inside the section: a file this run created that holds nothing goes, at
// the run's end (between attempts it is held empty).
void remove_if_empty_locked()
{
    LARGE_INTEGER size{};
    if (!destination.open || !destination.created || !GetFileSizeEx(g_state.file, &size) || size.QuadPart != 0)
        return;
    CloseHandle(g_state.file);
    destination.open = destination.held = false;
    DeleteFileA(destination.run_name);
    destination.kept_in = nullptr;
}

// Inside the section: the gathered records are written, and the file is
// cut to exactly what arrived (which gives back its reserved space), or
// removed when nothing did, unless `keep_empty`: an attempt of a run that
// may go on keeps its file, empty or not, held for the next one.
void keep_what_arrived_locked(bool keep_empty)
{
    if (destination.name == nullptr) {
        if (!keep_empty)
            remove_if_empty_locked();
        return;
    }
    const unsigned long long on_disk = file_writes_settle_locked();
    // Best effort, on a path that fails anyway: the failure being reported
    // is the one that counts.
    destination.kept = on_disk;
    destination.kept_in = destination.name;
    if (on_disk == 0 && !keep_empty) {
        CloseHandle(g_state.file);
        destination.open = destination.held = false;
        DeleteFileA(destination.name);
        destination.kept_in = nullptr;
    } else if (try_set_file_position(g_state.file, on_disk)) {
        SetEndOfFile(g_state.file);
    }
    destination.name = nullptr;
}

// A receiver stopped or cut says what it kept, and how to go on.
void report_receiver_stop()
{
    char line[512];
    const char* const name = destination.run_name != nullptr ? destination.run_name : "?";
    if (destination.kept_in == nullptr)
        std::snprintf(line, sizeof line, "Stopped: nothing arrived, so %s was not kept", name);
    else if (destination.announced != 0)
        std::snprintf(line, sizeof line,
                      "Stopped: %llu of %llu bytes kept in %s; run the same command with --resume to go on",
                      destination.kept, destination.announced, name);
    else
        std::snprintf(line, sizeof line,
                      "Stopped: %llu bytes kept in %s; run the same command with --resume to go on", destination.kept,
                      name);
    tell(line);
}

// Ctrl-C, Ctrl-Break, a closed console, SIGINT, SIGTERM, SIGHUP. The section
// is never left again: nothing more is written before the process ends.
BOOL WINAPI on_console_control(DWORD)
{
    progress_interrupt();
    EnterCriticalSection(&destination.section);
    keep_what_arrived_locked(false);
    report_stop();
    return FALSE; // the default action ends the process
}

// What any early end does to the destination: it keeps exactly the bytes
// that arrived, or goes when none did.
void keep_what_arrived()
{
    if (!destination.guarded)
        return; // no destination was ever made
    EnterCriticalSection(&destination.section);
    keep_what_arrived_locked(g_state.attempting);
    LeaveCriticalSection(&destination.section);
}

// The section and the console control routine, before the destination is
// touched.
void guard_destination()
{
    if (destination.guarded)
        return; // an earlier attempt put them in place
    InitializeCriticalSection(&destination.section);
    file_writes_guard(&destination.section);
    destination.guarded = true;
    on_early_end(keep_what_arrived);
    if (!SetConsoleCtrlHandler(on_console_control, TRUE))
        fail_with_last_error("SetConsoleCtrlHandler() failed ecode 0x%lx\r\n");
}

// A refusal of the receiver, or a failure of its own (a disk that fails):
// its line (ending in CR LF) and status. A sender that can resume is told
// why first, so that it stops too instead of trying again: in place of the
// answer, or once it has said where to restart, during the content. While
// the tags go out nothing can be told.
[[noreturn]] void refuse(unsigned long status, const std::string& line)
{
    if (g_state.resume_agreed && (!destination.answered || destination.restarted))
        send_refusal(std::string_view(line).substr(0, line.size() - 2));
    fail_with_text(status, line);
}


void create_destination(const char* name)
{
    EnterCriticalSection(&destination.section);
    // Never replaces an existing file.
    g_state.file = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    const DWORD code = GetLastError();
    if (g_state.file != INVALID_HANDLE_VALUE) {
        destination.name = destination.run_name = name;
        destination.open = destination.created = true;
    }
    LeaveCriticalSection(&destination.section);
    if (g_state.file == INVALID_HANDLE_VALUE)
        refuse_with_code(code, "CreateFile() failed ecode 0x%lx\r\n");
}

// A destination that is to be resumed and is not a regular file.
[[noreturn]] void refuse_irregular()
{
    refuse(FAILURE_STATUS, "The destination is not a regular file: it is left as it is\r\n");
}

const std::string DESTINATION_CHANGED = "The destination changed while it was verified: it is left as it is\r\n";

// An existing destination is continued only with a peer that can resume,
// and, unless this run `created` it, only from a sender that is
// authenticated: whoever completes the handshake could otherwise replace
// the file, and learn from its tags whether a guessed block is in it.
void check_continuable(bool created)
{
    if (!g_state.resume_agreed)
        fail_with_text(FAILURE_STATUS, "The peer cannot resume, and the destination exists: it is left as it is\r\n");
    if (!g_state.peer_authenticated && !created)
        refuse(FAILURE_STATUS, "The sender is not authenticated, and the destination exists: it is left as it is\r\n");
}

// A destination longer than the announced length is not the start of it.
void check_not_longer(unsigned long long size, unsigned long long length)
{
    if (length == 0 || size <= length)
        return;
    char line[160];
    std::snprintf(line, sizeof line,
                  "The destination holds %llu bytes, more than the %llu announced: it is left as it is\r\n", size,
                  length);
    refuse(FAILURE_STATUS, line);
}

// --resume: an existing destination is opened as it is, to be verified, and
// stays exactly as it was until the sender has said where to restart; a
// link, folder or device is neither followed nor opened. False when there
// is nothing by that name (or nothing that can be seen: creating it then
// says why).
// The last change of the open file (its data, length, or anything else).
// The open file's length and last change, as a held file is recorded and
// checked; false when either cannot be told.
bool look_at_file(unsigned long long* size, long long* change)
{
    LARGE_INTEGER length{};
    FILE_BASIC_INFO basic{};
    if (!GetFileSizeEx(g_state.file, &length) ||
        !GetFileInformationByHandleEx(g_state.file, FileBasicInfo, &basic, sizeof basic))
        return false;
    *size = static_cast<unsigned long long>(length.QuadPart);
    *change = basic.ChangeTime.QuadPart;
    return true;
}

long long change_time()
{
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandleEx(g_state.file, FileBasicInfo, &basic, sizeof basic))
        fail_with_last_error("GetFileInformationByHandleEx() failed ecode 0x%lx\r\n");
    return basic.ChangeTime.QuadPart;
}

// Whether something is there by `name` without its trailing slashes: a name
// that ends in one and names no folder still means that file or link.
bool something_without_trailing_slash(const char* name)
{
    std::string bare(name);
    if (bare.empty() || bare.back() != '/')
        return false;
    while (bare.size() > 1 && bare.back() == '/')
        bare.pop_back();
    return GetFileAttributesA(bare.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool open_existing_destination(const char* name, unsigned long long length, unsigned long long* size)
{
    const DWORD attributes = GetFileAttributesA(name);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        if (something_without_trailing_slash(name))
            refuse_irregular();
        return false;
    }
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT))
        refuse_irregular();
    check_continuable(false);
    g_state.file = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (g_state.file == INVALID_HANDLE_VALUE)
        refuse_with_code(GetLastError(), "CreateFile() failed ecode 0x%lx\r\n");
    destination.open = true;
    destination.created = false;
    destination.run_name = name;
    // It may have been swapped since it was looked at.
    if (GetFileType(g_state.file) != FILE_TYPE_DISK)
        refuse_irregular();
    LARGE_INTEGER held{};
    if (!GetFileSizeEx(g_state.file, &held))
        refuse_with_code(GetLastError(), "GetFileSizeEx() failed ecode 0x%lx\r\n");
    *size = static_cast<unsigned long long>(held.QuadPart);
    destination.opened_size = *size;
    destination.opened_change = change_time();
    check_not_longer(*size, length);
    return true;
}

// Whether `name` still names the file open as the destination (not
// removed, renamed away or replaced meanwhile).
bool still_named(const char* name)
{
    const HANDLE named = CreateFileA(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (named == INVALID_HANDLE_VALUE)
        return false;
    const bool same = same_file(named, g_state.file);
    CloseHandle(named);
    return same;
}

// The next attempt of a run (--retry) takes the destination it held: the
// same file, by its name, exactly as the last attempt left it (its length
// and last change; another program may have written it, which the hold
// does not keep out), or it is refused as any changed destination is. A
// file this run created and nothing reached yet is taken as a new one
// (false); else it is continued as an existing file (true), which this run
// made or the run's first attempt opened.
bool take_held_destination(const char* name, unsigned long long length, unsigned long long* size)
{
    destination.held = false;
    unsigned long long now = 0;
    long long change = 0;
    if (!still_named(name) || !look_at_file(&now, &change) || now != destination.held_size ||
        change != destination.held_change)
        refuse(FAILURE_STATUS, DESTINATION_CHANGED);
    *size = destination.held_size;
    destination.opened_size = destination.held_size;
    destination.opened_change = destination.held_change;
    if (destination.created && destination.held_size == 0) {
        destination.name = name;
        return false;
    }
    check_continuable(destination.created);
    check_not_longer(*size, length);
    // Its tags are read from its start.
    if (!try_set_file_position(g_state.file, 0))
        refuse_with_code(GetLastError(), "SetFilePointer() failed ecode 0x%lx\r\n");
    return true;
}

// The sender has said where to restart: from here on the existing
// destination is cut back to that point and, like a new one, keeps exactly
// what arrives.
void keep_from(const char* name, unsigned long long offset)
{
    // The file must still be what was verified: another program may have
    // cut, grown or rewritten it meanwhile (the lock keeps out only another
    // receiver). Such a file is not continued, and not cut or grown either.
    LARGE_INTEGER now{};
    if (!GetFileSizeEx(g_state.file, &now))
        fail_with_last_error("GetFileSizeEx() failed ecode 0x%lx\r\n");
    if (static_cast<unsigned long long>(now.QuadPart) != destination.opened_size ||
        change_time() != destination.opened_change || offset > destination.opened_size)
        refuse(FAILURE_STATUS, DESTINATION_CHANGED);
    EnterCriticalSection(&destination.section);
    // A file that stays as long as it is is not cut: some file systems
    // (fusefat) refuse any change of length, even to the same.
    const bool cut = try_set_file_position(g_state.file, offset) &&
                     (offset == destination.opened_size || SetEndOfFile(g_state.file));
    const DWORD code = GetLastError();
    if (cut) {
        destination.name = name;
        file_writes_from(offset);
    }
    LeaveCriticalSection(&destination.section);
    if (!cut)
        refuse_with_code(code, "SetEndOfFile() failed ecode 0x%lx\r\n");
}

// The space for the whole length, taken before the first byte arrives, so
// a disk too small fails at once; the file's length does not change.
void reserve_space(unsigned long long length)
{
    FILE_ALLOCATION_INFO space{};
    space.AllocationSize.QuadPart = static_cast<long long>(length);
    if (SetFileInformationByHandle(g_state.file, FileAllocationInfo, &space, sizeof space))
        return;
    const DWORD code = GetLastError();
    // A file system, or a system, that cannot reserve: the transfer goes on
    // without the reservation.
    if (code == ERROR_INVALID_FUNCTION || code == ERROR_NOT_SUPPORTED || code == ERROR_CALL_NOT_IMPLEMENTED)
        return;
    // Named as callers have always known a destination that cannot be sized.
    refuse_with_code(code, "SetEndOfFile() failed ecode 0x%lx\r\n");
}










// Into a file: the destination created, taken from the last attempt or
// opened to be continued, its space reserved, and the sender answered;
// returns where the content starts.
unsigned long long prepare_file(const char* destination_name, unsigned long long length)
{
    guard_destination();
    unsigned long long kept = 0;
    const bool held = destination.held;
    const bool existing = held ? take_held_destination(destination_name, length, &kept)
                               : g_state.resume_requested && open_existing_destination(destination_name, length, &kept);
    if (!existing) {
        if (!held)
            create_destination(destination_name);
        // A new file's space, before the sender is answered: one that does
        // not fit is a refusal the sender can be told of.
        if (length != 0)
            reserve_space(length);
    }
    // A file that is to be continued offers its whole blocks only, so that
    // the content starts where a block does, and its writes past the cache
    // from the first byte; a last part of a block comes again. A complete
    // file is offered whole (nothing is sent again), and so is one of a
    // stream, whose sender refuses a source shorter than the file.
    if (existing && length != 0 && kept < length)
        kept -= kept % RESUME_BLOCK;
    // Resuming: the verified prefix stays, the content comes from there.
    // The batch is empty until then and holds the blocks being verified.
    unsigned long long received = 0;
    if (g_state.resume_agreed) {
        destination.answered = true;
        received = answer_resume(kept, destination.batch);
        destination.restarted = true;
        if (existing)
            keep_from(destination_name, received);
        if (kept > 0)
            std::printf("Resuming after %llu verified bytes\r\n", received);
    }
    if (existing && length != 0)
        reserve_space(length);
    return received;
}

// The words for a stop, from here on.
void started_file(unsigned long long length, unsigned long long from)
{
    destination.announced = length;
    destination.kept = from;
    destination.kept_in = destination.run_name;
    on_stop(report_receiver_stop);
}

// Whole and durable: nothing is undone from here on.
void file_done()
{
    EnterCriticalSection(&destination.section);
    destination.name = nullptr;
    LeaveCriticalSection(&destination.section);
    on_stop(nullptr);
    CloseHandle(g_state.file);
    destination.open = destination.held = false;
}

// Into a pipe: what it got in earlier attempts is where the content goes
// on, once the sender has shown its bytes up to there are the same.
unsigned long long prepare_pipe(const char*, unsigned long long)
{
    const unsigned long long delivered = pipe_delivered();
    if (delivered > 0 && !g_state.resume_agreed)
        fail(FAILURE_STATUS, "The peer cannot resume, and the pipe got %llu bytes already: it gets nothing more\r\n",
             delivered);
    if (delivered > 0 && !g_state.peer_authenticated)
        refuse(FAILURE_STATUS,
               "The sender is not authenticated, and the pipe got bytes already: it gets nothing more\r\n");
    if (!g_state.resume_agreed)
        return 0;
    destination.answered = true;
    const unsigned long long received = answer_pipe_resume(delivered);
    destination.restarted = true;
    if (delivered > 0)
        std::printf("Resuming after %llu verified bytes\r\n", received);
    return received;
}

void started_pipe(unsigned long long, unsigned long long) {}

void pipe_done() {}

// Where the content goes: the destination made ready and the sender
// answered (returns where the content starts), how it is written, and
// what is left once the transfer is done.
struct Way {
    unsigned long long (*prepare)(const char* name, unsigned long long length);
    void (*started)(unsigned long long length, unsigned long long from);
    const Writing& writing;
    void (*done)();
};

const Way FILE_WAY = {prepare_file, started_file, INTO_FILE, file_done};
const Way PIPE_WAY = {prepare_pipe, started_pipe, INTO_PIPE, pipe_done};

} // namespace

bool same_file(HANDLE a, HANDLE b)
{
    BY_HANDLE_FILE_INFORMATION first{}, second{};
    return GetFileInformationByHandle(a, &first) && GetFileInformationByHandle(b, &second) &&
           first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
           first.nFileIndexHigh == second.nFileIndexHigh && first.nFileIndexLow == second.nFileIndexLow;
}

void refuse_with_code(DWORD code, const char* format)
{
    char line[128];
    std::snprintf(line, sizeof line, format, code);
    refuse(code, line);
}

void refuse_with_line(unsigned long status, const std::string& line) { refuse(status, line); }


void end_transfer_attempt()
{
    if (g_state.mode & MODE_SEND) {
        // A regular source is compared and sent again from its start.
        cache_watch_end();
        sent_tags_stop();
        if (GetFileType(g_state.file) == FILE_TYPE_DISK)
            try_set_file_position(g_state.file, 0);
        return;
    }
    // Every failure has kept what arrived (the early-end routine), with
    // every write ended. The file stays open, and held, for the next
    // attempt, which takes it only as it is now.
    file_writes_reset();
    destination.name = nullptr;
    // A file still held as the attempt before left it (this one failed
    // before it took it) keeps what was recorded then: a change made
    // meanwhile is still a change.
    if (destination.open && !destination.held) {
        destination.held = look_at_file(&destination.held_size, &destination.held_change);
        destination.kept = destination.held_size;
        // One that cannot be looked at is let go: the next attempt opens it anew.
        if (!destination.held) {
            CloseHandle(g_state.file);
            destination.open = false;
        }
    }
    destination.answered = false;
    destination.restarted = false;
    destination.opened_size = 0;
    destination.opened_change = 0;
}

void end_transfer_run()
{
    forget_pipe_tags();
    let_pipe_go();
    if ((g_state.mode & MODE_SEND) || !destination.guarded)
        return;
    EnterCriticalSection(&destination.section);
    keep_what_arrived_locked(false);
    if (destination.open)
        CloseHandle(g_state.file);
    destination.open = destination.held = destination.created = false;
    LeaveCriticalSection(&destination.section);
}

void receive_file(const char* destination_name)
{
    gnutls_record_set_timeout(g_state.session, HEADER_DEADLINE_MS);
    receive_size_header();
    // The content may pause for as long as the sender likes; one that sends
    // signs of life while it pauses is heard from within the silence limit,
    // or the path or the sender went silent. (The resume exchange bounds its
    // own reads, and leaves them unbounded: the bound is set again once it
    // is done.)
    const unsigned content_bound = g_state.heartbeats_agreed ? SILENCE_LIMIT_MS : 0;
    gnutls_record_set_timeout(g_state.session, content_bound);
    const auto length = static_cast<unsigned long long>(g_state.length.QuadPart);
    if (length > MAX_FILE_LENGTH) {
        char line[128];
        std::snprintf(line, sizeof line, "The announced length of %llu bytes is more than a file can hold\r\n",
                      length);
        refuse(FAILURE_STATUS, line);
    }
    if (length != 0)
        std::printf("Expecting %llu bytes...\r\n", length);
    else
        console_write("Receiving a file of unknown size...\r\n");

    // Kept for the attempts after a failed one (--retry). In large pages
    // where the system gives them, before anything touches it: a chunk
    // written past the cache from 4 KiB pages reached the disk here in
    // requests of about 1 MiB, from large pages in the 4 MiB the disk takes
    // at once, three times as fast (bench/README).
    if (destination.batch == nullptr) {
        destination.batch =
            static_cast<char*>(VirtualAlloc(nullptr, RECV_BUFFER_SIZE, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        if (destination.batch == nullptr)
            fail_with_last_error("VirtualAlloc() 0x%lx\r\n");
        prefer_large_pages(destination.batch, RECV_BUFFER_SIZE);
    }
    const Way& way = writing_into_pipe() ? PIPE_WAY : FILE_WAY;
    const Writing& writing = way.writing;
    unsigned long long received = way.prepare(destination_name, length);
    gnutls_record_set_timeout(g_state.session, content_bound);

    writing.start(length, received, destination.batch);
    way.started(length, received);
    progress_start(length, received);
    bool sender_closed = false;
    bool complete = length != 0 && received == length;
    while (!complete) {
        std::size_t room = 0;
        char* const space = writing.space(&room);
        ssize_t result = receive_record(g_state.session, space, room);
        // A receiver that paces its reads finds a sender that vanished
        // inside a record far more often than one that reads at once (the
        // sender was held mid-record by the full window), and GnuTLS then
        // says GNUTLS_E_AGAIN. It is the session's premature end all the
        // same, and is reported as that, as without the limit.
        if (result == GNUTLS_E_AGAIN && g_state.rate_limit != 0 && link_ended())
            result = GNUTLS_E_PREMATURE_TERMINATION;
        if (result == GNUTLS_E_TIMEDOUT)
            g_state.link_silence = LinkSilence::NotAnswering;
        if (result < 0)
            fail_with_tls_error("gnutls_record_recv(): %s\r\n", result);
        // The last batch is written before the end is reported, so a write
        // that fails is reported in place of the end.
        if (result == 0) {
            writing.finish();
            progress_finish(received);
            std::printf("Got EOF from peer. Received %llu bytes total\r\n", received);
            sender_closed = true;
            break;
        }
        // Nothing past the announced length is ever written.
        unsigned long long take = static_cast<unsigned long long>(result);
        if (length != 0 && take > length - received)
            take = length - received;
        received += take;
        complete = length != 0 && received == length;
        writing.took(static_cast<std::size_t>(take));
        pace(take);
        progress_update(received);
    }
    if (complete) {
        writing.finish();
        progress_finish(received);
        // "recieving": the system's established text, spelt as callers match it.
        std::printf("Completed recieving the file, got all %llu bytes\r\n", length);
    }

    // Our alert goes out only once the sender's has arrived; whatever it sent
    // past the length before that is dropped.
    if (!sender_closed)
        await_peer_closure(destination.batch, RECV_BUFFER_SIZE);
    if (length != 0 && received != length) {
        // A file cut short must not pass for a whole one: it keeps exactly
        // the bytes that arrived. The close is still orderly.
        char line[128];
        std::snprintf(line, sizeof line, "Incomplete transfer: received %llu of %llu bytes\r\n", received, length);
        console_write(line);
        keep_what_arrived();
        close_transfer(End::Receiver);
        explain(line, CodeKind::None, 0);
        end_run(FAILURE_STATUS, true);
    }
    writing.keep(destination_name);
    close_transfer(End::Receiver);
    way.done();

    if (!VirtualFree(destination.batch, 0, MEM_RELEASE))
        fail_with_last_error("VirtualFree() 0x%lx\r\n");
    destination.batch = nullptr;
}

// The Windows and Winsock calls dovekite is written against.
//
// On Windows this header is where the real <winsock2.h> and <windows.h> come
// in, and platform/windows.cpp adds dovekite's own few helpers. Elsewhere it
// declares the same names over POSIX (platform/posix_*.cpp, one file per
// family of calls),
// implementing only what dovekite calls, with Windows' error codes.
// Deliberately left out of the emulation:
//   - share modes of CreateFileA beyond what advisory locks can keep: they
//     are kept between handles that take them (every open of dovekite's),
//     as flock locks (see CreateFileA), not against other programs;
//   - security attributes: the only ones dovekite passes are those of
//     owner_only_security(), so any at all mean "the owner alone" (mode 0600);
//   - overlapped I/O beyond writes: a handle opened with
//     FILE_FLAG_OVERLAPPED takes WriteFile calls with an OVERLAPPED, carried
//     out in the order given by one writer thread (platform/
//     posix_overlapped.cpp), and once one of them fails, those queued
//     after it on the handle end with ERROR_OPERATION_ABORTED unwritten, so
//     a file written front to back never gets bytes past a gap; reads are
//     synchronous, and template files always NULL;
//   - every priority class but IDLE_PRIORITY_CLASS;
//   - Winsock versions: WSAStartup accepts any and reports 2.2.
#pragma once

#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#else // POSIX

#include <cstddef>
#include <cstdint>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#define WINAPI

using BOOL = int;
using DWORD = unsigned long; // printed with %lx, as on Windows
using LONG = std::int32_t;
using PLONG = LONG*;
using LPDWORD = DWORD*;
using WORD = std::uint16_t;
using HANDLE = void*;
using LPVOID = void*;
using LPCVOID = const void*;
using LPCSTR = const char*;
using SIZE_T = std::size_t;
using SOCKET = int;
using ULONG = std::uint32_t;
using ULONG_PTR = std::uintptr_t;

struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

union LARGE_INTEGER {
    struct {
        std::uint32_t LowPart;
        std::int32_t HighPart;
    } u;
    long long QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER*;

struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
};
using LPWSADATA = WSADATA*;

struct WSABUF {
    ULONG len;
    char* buf;
};
using LPWSABUF = WSABUF*;
using WSAPOLLFD = pollfd;

enum FILE_INFO_BY_HANDLE_CLASS { FileBasicInfo = 0, FileAllocationInfo = 5 };
struct FILE_ALLOCATION_INFO {
    LARGE_INTEGER AllocationSize;
};
// Times in 100-nanosecond units since 1601 (CreationTime: 0, POSIX keeps none).
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};
// What GetFileInformationByHandle tells: the volume and the index on it
// name one file, whatever name reaches it (POSIX: the device and the
// inode); times as FILE_BASIC_INFO counts them (creation: 0).
struct BY_HANDLE_FILE_INFORMATION {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD dwVolumeSerialNumber;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD nNumberOfLinks;
    DWORD nFileIndexHigh;
    DWORD nFileIndexLow;
};
using LPBY_HANDLE_FILE_INFORMATION = BY_HANDLE_FILE_INFORMATION*;
struct FILE_BASIC_INFO {
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    DWORD FileAttributes;
};

// An asynchronous write: where it goes in, its status and count out.
// Internal is STATUS_PENDING until it ends, then the Windows code of its
// failure (0 for success); InternalHigh, the bytes written. hEvent, when
// not null, is set when it ends.
struct OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
};
using LPOVERLAPPED = OVERLAPPED*;
constexpr ULONG_PTR STATUS_PENDING = 0x103;

// A console control routine: TRUE when it handled the event.
using PHANDLER_ROUTINE = BOOL (*)(DWORD control_type);
constexpr DWORD CTRL_C_EVENT = 0;        // SIGINT
constexpr DWORD CTRL_CLOSE_EVENT = 2;    // SIGHUP: the terminal went away
constexpr DWORD CTRL_SHUTDOWN_EVENT = 6; // SIGTERM

// The only other party a section keeps out is the console control routine,
// which POSIX runs as a signal handler on the program's thread (the writer
// thread of overlapped writes holds those signals back). Holding a section
// therefore holds those signals back.
struct CRITICAL_SECTION {
    int depth;
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;

// Handles are file descriptors in disguise.
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));
constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFFul;
constexpr SOCKET INVALID_SOCKET = -1;
constexpr int SOCKET_ERROR = -1;

constexpr DWORD STD_INPUT_HANDLE = static_cast<DWORD>(-10);
constexpr DWORD STD_OUTPUT_HANDLE = static_cast<DWORD>(-11);
constexpr DWORD STD_ERROR_HANDLE = static_cast<DWORD>(-12);

constexpr DWORD IDLE_PRIORITY_CLASS = 0x40;

constexpr DWORD GENERIC_READ = 0x80000000ul;
constexpr DWORD GENERIC_WRITE = 0x40000000ul;
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD FILE_SHARE_DELETE = 0x4;
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000ul;
// Opens a symbolic link itself, never what it points to (O_NOFOLLOW: the
// open fails on a link).
constexpr DWORD FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000ul;
// Writes go past the page cache (O_DIRECT): buffers, offsets and lengths
// must be multiples of the storage's block.
constexpr DWORD FILE_FLAG_NO_BUFFERING = 0x20000000ul;
// WriteFile with an OVERLAPPED returns at once; GetOverlappedResult waits.
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000ul;
constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;

// What GetFileAttributesA reports (only these are told apart).
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFul;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_DEVICE = 0x40;        // a FIFO, socket or device
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;        // a regular file
constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x400; // a symbolic link, not followed

constexpr DWORD FILE_TYPE_UNKNOWN = 0x0;
constexpr DWORD FILE_TYPE_DISK = 0x1;
constexpr DWORD FILE_TYPE_CHAR = 0x2;
constexpr DWORD FILE_TYPE_PIPE = 0x3;

constexpr DWORD MEM_COMMIT = 0x1000;
constexpr DWORD MEM_RESERVE = 0x2000;
constexpr DWORD MEM_RELEASE = 0x8000;
constexpr DWORD PAGE_READWRITE = 0x04;

// Windows error codes (winerror.h) that the translation produces.
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_INVALID_FUNCTION = 1;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_NOT_SAME_DEVICE = 17;
constexpr DWORD ERROR_WRITE_PROTECT = 19;
constexpr DWORD ERROR_NOT_READY = 21;
constexpr DWORD ERROR_CRC = 23;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_HANDLE_EOF = 38;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_FILE_EXISTS = 80;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_BROKEN_PIPE = 109;
constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_CALL_NOT_IMPLEMENTED = 120;
constexpr DWORD ERROR_SEEK_ON_DEVICE = 132;
constexpr DWORD ERROR_DIR_NOT_EMPTY = 145;
constexpr DWORD ERROR_BUSY = 170;
constexpr DWORD ERROR_PIPE_BUSY = 231;
constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
constexpr DWORD ERROR_FILE_TOO_LARGE = 223;
constexpr DWORD ERROR_ARITHMETIC_OVERFLOW = 534;
constexpr DWORD ERROR_OPERATION_ABORTED = 995;
constexpr DWORD ERROR_IO_INCOMPLETE = 996;
constexpr DWORD ERROR_IO_PENDING = 997;
constexpr DWORD ERROR_IO_DEVICE = 1117;
constexpr DWORD ERROR_DISK_QUOTA_EXCEEDED = 1295;
constexpr DWORD ERROR_CANT_RESOLVE_FILENAME = 1921;

// Winsock error codes (winsock2.h): 10000 plus the BSD errno number.
constexpr int WSAEINTR = 10004;
constexpr int WSAEBADF = 10009;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;
constexpr int WSAEALREADY = 10037;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEDESTADDRREQ = 10039;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAEPROTOTYPE = 10041;
constexpr int WSAENOPROTOOPT = 10042;
constexpr int WSAEPROTONOSUPPORT = 10043;
constexpr int WSAESOCKTNOSUPPORT = 10044;
constexpr int WSAEOPNOTSUPP = 10045;
constexpr int WSAEPFNOSUPPORT = 10046;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAENETRESET = 10052;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEISCONN = 10056;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETOOMANYREFS = 10059;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAELOOP = 10062;
constexpr int WSAENAMETOOLONG = 10063;
constexpr int WSAEHOSTDOWN = 10064;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSAENOTEMPTY = 10066;
constexpr int WSAEUSERS = 10068;
constexpr int WSAEDQUOT = 10069;
constexpr int WSAESTALE = 10070;
constexpr int WSAEREMOTE = 10071;
constexpr int WSASYSCALLFAILURE = 10107;

// Kernel services.
HANDLE GetCurrentProcess();
void Sleep(DWORD milliseconds);
BOOL SetPriorityClass(HANDLE process, DWORD priority_class);
HANDLE GetStdHandle(DWORD which);
// With an OVERLAPPED, the write goes at its Offset and is queued (FALSE,
// ERROR_IO_PENDING), `written` not set: only on a handle opened with
// FILE_FLAG_OVERLAPPED (any other fails with ERROR_INVALID_PARAMETER).
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD count, LPDWORD written, LPOVERLAPPED overlapped);
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD count, LPDWORD read, LPOVERLAPPED overlapped);
// Access 0 opens the name only to ask about what it names (O_PATH): no
// lock, no waiting on a FIFO, as Windows lets such a handle past any share
// mode.
HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                   DWORD flags, HANDLE template_file);
// A second handle on the file `original` is open on, with other access and
// flags (through /proc/self/fd). The original's hold on the file covers
// both: no lock is taken for the new one. FILE_FLAG_NO_BUFFERING where the
// file system refuses O_DIRECT fails with ERROR_INVALID_PARAMETER.
HANDLE ReOpenFile(HANDLE original, DWORD access, DWORD share, DWORD flags);
// The end of an overlapped write: its count, or FALSE with its code;
// with `wait` FALSE a write not yet ended is ERROR_IO_INCOMPLETE. Safe in a
// console control routine.
BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD written, BOOL wait);
// A manual-reset event, unnamed (an eventfd); only what overlapped writes
// need of it.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES security, BOOL manual_reset, BOOL initial_state, LPCSTR name);
BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size);
DWORD GetFileType(HANDLE file);
// The name itself, a link not followed (lstat); INVALID_FILE_ATTRIBUTES with
// the last error set when there is nothing by that name.
DWORD GetFileAttributesA(LPCSTR name);
// Succeeds only for a handle that is a terminal; the mode reported is 0.
BOOL GetConsoleMode(HANDLE console, LPDWORD mode);
DWORD SetFilePointer(HANDLE file, LONG distance_low, PLONG distance_high, DWORD method);
BOOL SetEndOfFile(HANDLE file);
// FileAllocationInfo only: reserves space without changing the file's
// length (fallocate with FALLOC_FL_KEEP_SIZE, from the file's end: what it
// holds already is not asked for again). A file system that cannot
// reserve is asked for its free space instead: a length that cannot fit in
// what this process may use fails as the reservation would, with
// ERROR_DISK_FULL, and one that fits succeeds with nothing reserved (as
// does any length where the file system reports no size at all: ramfs).
BOOL SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS info_class, LPVOID info, DWORD size);
BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info);
// FileBasicInfo only: the file's times (ChangeTime: the last change of its
// data or its metadata, st_ctim) and attributes.
BOOL GetFileInformationByHandleEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS info_class, LPVOID info, DWORD size);
// The file's data reaches the disk (fdatasync).
BOOL FlushFileBuffers(HANDLE file);
BOOL DeleteFileA(LPCSTR name);
// A handle with overlapped writes still queued waits for them first.
BOOL CloseHandle(HANDLE handle);
LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocation_type, DWORD protection);
BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD free_type);
DWORD GetLastError();
void SetLastError(DWORD code);
[[noreturn]] void ExitProcess(unsigned int code);

// Console control: SIGINT, SIGHUP and SIGTERM reach the routine. A routine
// that returns FALSE lets the signal's default action end the process, as
// Windows' default routine ends it.
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE routine, BOOL add);
void InitializeCriticalSection(LPCRITICAL_SECTION section);
void EnterCriticalSection(LPCRITICAL_SECTION section);
void LeaveCriticalSection(LPCRITICAL_SECTION section);

// Windows Sockets. socket, setsockopt, bind, listen, accept, connect,
// inet_addr, getaddrinfo and freeaddrinfo are the system's own; the
// failures of the first six are read with WSAGetLastError.
int WSAStartup(WORD version, LPWSADATA data);
int WSAGetLastError();
int closesocket(SOCKET s);
// Blocking, without overlapped I/O or completion routines (both must be null).
int WSASend(SOCKET s, LPWSABUF buffers, DWORD count, LPDWORD sent, DWORD flags, void* overlapped,
            void* completion);
int WSAPoll(WSAPOLLFD* fds, ULONG count, int timeout);

// The translations behind GetLastError and WSAGetLastError.
DWORD windows_error_from_errno(int error);
int winsock_error_from_errno(int error);

#endif // POSIX

// dovekite's own helpers, on every system.

// The exit status a process gets for a Windows or Winsock code: the code
// itself on Windows; POSIX keeps only the low 8 bits, and a failure must
// never look like success there.
int exit_status_for(unsigned long code);
// Security attributes for CreateFileA that let the file's owner alone in,
// from the instant the file exists; null when they cannot be made.
LPSECURITY_ATTRIBUTES owner_only_security();
// Makes the folder entry of a file just created survive a power cut, as
// FlushFileBuffers does for its data (POSIX: fsync of the folder; Windows'
// FlushFileBuffers already covers it).
BOOL flush_folder_entry(LPCSTR file_name);
// Standard output taken for content: a handle of its own to what standard
// output is, and from then on standard output (printf's too) is standard
// error, so that nothing but the content reaches the first. A reader that
// goes away makes writes fail with ERROR_BROKEN_PIPE.
HANDLE take_standard_output();
// Lets a pipe hold `bytes` before its writer waits, where the system
// allows it (Linux: F_SETPIPE_SZ, up to its pipe-max-size); anything else
// is left as it is. Windows: nothing (a pipe's buffer is its server's).
void widen_pipe(HANDLE file, DWORD bytes);
// Whether `file` is a block device (Windows opens one as FILE_TYPE_DISK;
// POSIX's GetFileType reads it as a stream, FILE_TYPE_CHAR).
BOOL is_block_device(HANDLE file);
// Whether this process could create a file in the folder `folder` now:
// ERROR_SUCCESS, or the code creating one would fail with (no such folder,
// access denied, a read-only file system). Nothing is created. Windows
// tells only whether the folder is there.
DWORD creatable_in(LPCSTR folder);
// Whether the receiver can read its copy back past the cache while it holds
// it (POSIX: a second, unbuffered descriptor; Windows: no, the destination's
// share mode lets no second handle open it).
BOOL can_read_back_past_cache();
// Whether `file`'s file system is known to keep writes past the page cache
// and writes through it coherent when both reach one file from two
// handles (Linux: ext2/3/4, xfs, btrfs and tmpfs, tried here; a FUSE file
// system lost one handle's writes). Elsewhere a file is written one way.
BOOL mixed_writes_agree(HANDLE file);
// Starts writing `length` bytes at `offset` to the disk without waiting for
// them (a hint; Windows' cache manager writes behind by itself).
void start_writeback(HANDLE file, unsigned long long offset, unsigned long long length);
// Waits until that range is on the disk, then drops it from the cache, so
// a large file never fills memory with dirty pages. Where the wait ends
// before the storage has the range (FUSE, network file systems), the file
// is flushed too: a range counts as on the disk only once the storage has
// confirmed it.
BOOL finish_writeback(HANDLE file, unsigned long long offset, unsigned long long length);
// The page cache, for a file read once: which of the pages of `length`
// bytes at `offset` (a multiple of CACHE_PAGE) are cached, one byte a page
// of CACHE_PAGE bytes, bit 0 set when cached (mincore of a mapping; FALSE
// when that cannot be told, and on Windows, whose FILE_FLAG_SEQUENTIAL_SCAN
// already keeps a one-pass read from growing the cache).
constexpr unsigned CACHE_PAGE = 4096;
BOOL query_cached_pages(HANDLE file, unsigned long long offset, unsigned long long length, unsigned char* pages);
// Drops those bytes of the file from the cache, a `length` of 0 meaning to
// its end (POSIX_FADV_DONTNEED; nothing on Windows).
void drop_cached_pages(HANDLE file, unsigned long long offset, unsigned long long length);
// Asks for `size` bytes at `address`, memory of VirtualAlloc not yet
// touched, to be backed by large pages where the system gives them without
// a privilege: physically contiguous memory reaches the disk in fewer,
// larger requests when it is written past the cache (Linux: transparent
// huge pages, MADV_HUGEPAGE, on a block that VirtualAlloc starts on a
// 2 MiB boundary; nothing on Windows, whose large pages need the right to
// lock memory). A hint: the memory works the same either way.
void prefer_large_pages(LPVOID address, SIZE_T size);
// Waits at most `milliseconds` for `file`, a stream, to have something to
// read (or its end); FALSE when the time ran out first. A regular file,
// and anything that cannot be waited on, is always ready.
BOOL wait_for_input(HANDLE file, DWORD milliseconds);
// The width of the terminal `console` shows, in columns, read anew at each
// call so that a resized window is followed; 80 when it cannot be told.
int console_columns(HANDLE console);
// Keep-alive probes on an idle connection: the first after `idle_seconds`,
// then every `interval_seconds`; KEEPALIVE_PROBES unanswered ones end it
// (SIO_KEEPALIVE_VALS on Windows, whose count is fixed; SO_KEEPALIVE with
// TCP_KEEPIDLE, TCP_KEEPINTVL and TCP_KEEPCNT elsewhere).
constexpr int KEEPALIVE_PROBES = 10;
int set_keepalive(SOCKET s, DWORD idle_seconds, DWORD interval_seconds);
// After a call on `s` timed out: 1 when the peer's receive window was
// closed while it still answered (it stopped reading), 0 otherwise (it
// stopped answering), -1 when the system cannot say (Linux: TCP_INFO;
// Windows: not told).
int peer_window_closed(SOCKET s);
// The traffic class of an IPv6 socket's packets (IPV6_TCLASS); on Windows,
// which has no such option for its sockets (WSAENOPROTOOPT), nothing is
// set, as it ignores IP_TOS too.
int set_traffic_class(SOCKET s, int value);
// Bounds how long sent data may stay unacknowledged before the connection
// is given up (TCP_MAXRT on Windows, TCP_USER_TIMEOUT on Linux).
int set_unacknowledged_limit(SOCKET s, DWORD seconds);

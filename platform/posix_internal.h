// What the POSIX stand-ins for the Windows calls share among themselves
// (platform/posix_*.cpp); nothing outside platform/ includes it.
#pragma once

#include "win32.h"

namespace posix_layer {

// The Windows code GetLastError hands back, set by every failing call.
extern thread_local DWORD last_error;

// Handles are file descriptors in disguise.
inline int fd_of(HANDLE h) { return static_cast<int>(reinterpret_cast<std::intptr_t>(h)); }
inline HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd)); }

// Set when the program loads (platform/posix_process.cpp): SIGPIPE and
// SIGXFSZ ignored, missing standard handles opened on /dev/null.
extern const bool process_prepared;

// Records the Windows code for errno; FALSE, for the caller to return.
BOOL fail_with_errno();
// ENOENT means a missing file unless a directory on the way is missing too,
// which Windows reports as a missing path.
DWORD missing_file_or_path(const char* name);

// Overlapped writes (platform/posix_overlapped.cpp): a descriptor opened
// with FILE_FLAG_OVERLAPPED is marked, and forgotten when it is closed,
// once its queued writes have ended.
void mark_overlapped(int fd);
void forget_overlapped(int fd);
// WriteFile with an OVERLAPPED.
BOOL write_overlapped(int fd, const void* buffer, DWORD count, OVERLAPPED* overlapped);

} // namespace posix_layer

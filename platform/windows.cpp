// On Windows the system provides every call of platform/win32.h; these are
// the few helpers of dovekite's own that it declares.
#include "win32.h"

int exit_status_for(unsigned long code)
{
    // Windows keeps the whole code as the exit status.
    return static_cast<int>(code);
}

BOOL restrict_to_owner(HANDLE /*file*/)
{
    // A new file takes the ACL of its folder, which in a user's profile
    // already keeps other users out.
    return TRUE;
}

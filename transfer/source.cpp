// A regular source is sent as it was when it was opened, or not at all. A
// file another program writes meanwhile (rewritten in place, grown, cut)
// would otherwise arrive as a mix of its old and new bytes, equal to
// neither; its length and times tell that it changed.
#include "transfer.h"

namespace {

bool read_file_state(HANDLE file, FileState& state)
{
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandle(file, &info) ||
        !GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic))
        return false;
    state.volume = info.dwVolumeSerialNumber;
    state.index = (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    state.size = (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    state.write_time = basic.LastWriteTime.QuadPart;
    state.change_time = basic.ChangeTime.QuadPart;
    return true;
}

} // namespace

void note_source_state()
{
    if (GetFileType(g_state.file) != FILE_TYPE_DISK)
        return;
    if (!read_file_state(g_state.file, g_state.source_state))
        fail_with_last_error("GetFileInformationByHandle() failed ecode 0x%lx\r\n");
    // The length announced is the one of the state noted.
    g_state.length.QuadPart = static_cast<long long>(g_state.source_state.size);
}

void check_source_unchanged()
{
    FileState now{};
    if (!read_file_state(g_state.file, now))
        fail_with_last_error("GetFileInformationByHandle() failed ecode 0x%lx\r\n");
    const FileState& then = g_state.source_state;
    if (now.volume == then.volume && now.index == then.index && now.size == then.size &&
        now.write_time == then.write_time && now.change_time == then.change_time)
        return;
    // The run ends here without the closure alert, so a receiver cannot take
    // what it has as whole: the content has no framing of its own to say
    // more. (Where the two ends agree on an exchange of their own, the words
    // for the receiver go from here.) No other attempt is made: a file that
    // keeps changing, a live log, would be sent for ever.
    fail(ERROR_HANDLE_EOF, "The source changed while it was read: its length or last change is not what it was "
                           "when it was opened\r\n");
}

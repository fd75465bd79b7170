// The command line:
//   dovekite [OPTION...] ABC SERVER_CERT_KEY CLIENT_CERT_KEY IPV4_PEER_ADDRESS PORT {FILE|-} [cmd [args [...]]]
#pragma once

#include <string_view>

// The usage text, written whole for every malformed command line.
extern const std::string_view USAGE_TEXT;

// Checks every argument in order and fills g_state: the mode, the peer's
// address, the port, and for a sender the open source and its length. The
// first bad argument ends the process with its text and status, so a bad
// address hides a bad port, and both hide too many arguments.
// Options come first:
//   --resume  a receiver continues an existing FILE from what it verifies
//             equal to the sender's source (both ends must support it).
// Returns the arguments without the options: [1] is ABC, [6] is FILE.
char** read_command_line(int argc, char** argv);

// The checks of the command line; each ends the process on a bad argument.
#pragma once

// Checks the argument count and the mode letters, and sets the mode bits.
void read_mode(int argc, char** argv);
// Stores the peer's IPv4 address.
void read_peer_address(const char* text);
// Stores the TCP port.
void read_port(const char* text);
// Opens the source file and takes its length (sending instances).
void open_source(const char* name);

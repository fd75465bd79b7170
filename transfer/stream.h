// What travels inside the TLS session: an 8-byte big-endian length, the
// file's bytes, then each end's closure alert. Shared by sender and receiver.
#pragma once

#include <cstddef>

// Sends the length in `g_state.length` as the size header.
void send_size_header();
// Receives the size header into `g_state.length`.
void receive_size_header();
// Sends this end's closure alert.
void send_closure_alert();
// Reads until the peer's closure alert, discarding any data that comes first.
void await_peer_closure(void* buffer, std::size_t size);

// The header's 8 bytes as they go on the wire, and back.
void length_to_big_endian(unsigned char (&wire)[8], unsigned long long length);
unsigned long long length_from_big_endian(const unsigned char (&wire)[8]);

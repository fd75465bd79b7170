// The TCP link: the one connected socket the TLS session runs over.
#pragma once

#include "dovekite.h"

// Leaves the connected socket in g_state.link: listening and accepting only
// the peer's address, or connecting to it, as the mode says. The link finds
// out by itself when the peer stops answering: keep-alive probes on an idle
// link, and a bound on how long sent data may stay unacknowledged. Ends the
// process on any failure.
void open_tcp_link();

// After a failed attempt (--retry): the connected socket and a listening
// one are closed, and what was read ahead of the session is dropped.
void close_tcp_link();
// What was read ahead and not yet handed to the session is dropped, and the
// link's end and silence forgotten (close_tcp_link does it).
void forget_read_ahead();

// From here on every send leaves at once, not held back until the peer has
// acknowledged what went before (Nagle's algorithm). For the closing
// exchange: the last small record would otherwise wait for the peer's
// delayed acknowledgement, some 40 ms at the end of every transfer.
void send_at_once();

// From link_gather until link_release, the records GnuTLS pushes are copied
// together and leave a few at a time, in one send call, instead of one call
// each; link_release sends what is left. For the blocks of a file, whose
// records follow each other at once. The records do not change, only the
// calls that carry them. link_release is false when that send fails (as a
// push does: the link has ended).
void link_gather();
bool link_release();
// While link_gather holds, room for `size` bytes at the end of what is
// gathered, for GnuTLS's pushes and records sealed in place (tls/records):
// 1 and *room, after sending what was gathered if it would not fit; 0 when
// nothing is being gathered, or `size` is more than can be (what was
// gathered has gone, so it may be sent at once); -1 when a send failed.
// link_gathered then counts the bytes written there.
int link_gather_room(std::size_t size, char** room);
void link_gathered(std::size_t size);

// What was read ahead and not yet handed out (its size, and the bytes in
// *bytes), for records opened in place; link_take hands out the first
// `size` of them.
std::size_t link_read_ahead(const unsigned char** bytes);
void link_take(std::size_t size);

// The TLS session's transport over the link (GnuTLS's pull, pull-timeout
// and vectored push functions). A call that fails because the peer stopped
// answering or reading sets g_state.link_silence.
ssize_t link_pull(gnutls_transport_ptr_t, void* data, size_t size);
int link_pull_timeout(gnutls_transport_ptr_t, unsigned int ms);
ssize_t link_push(gnutls_transport_ptr_t, const giovec_t* parts, int count);
// Whether the peer has closed the connection (a read found its end).
bool link_ended();
// Whether data from the peer waits to be read (its end, or a failure of
// the link, is not data); looks without waiting, or waits as long as
// `wait_ms` for some to come.
bool link_readable(int wait_ms = 0);
// How long the link has sent nothing, in milliseconds.
unsigned long long link_quiet_ms();

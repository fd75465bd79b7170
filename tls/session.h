// The TLS session over the link: pinned credentials, TLS 1.2, the handshake.
#pragma once

// The application protocol two ends name in the handshake (ALPN) when both
// can resume a transfer; a peer that knows nothing of it sees nothing new.
constexpr char RESUME_PROTOCOL[] = "dovekite-resume/1";

// Builds the credentials from the two base names (the client's may be "-")
// and the session in g_state, and completes the handshake. With
// `offer_resume` this end names RESUME_PROTOCOL (a TLS client offers it, a
// TLS server accepts it when offered, never demands it), and
// g_state.resume_agreed tells whether both did. Ends the process on any
// failure.
void start_tls_session(const char* server_base, const char* client_base, bool offer_resume);
// Whether the credentials start_tls_session would build load: null, or
// the line it would fail with (a missing or unreadable file, a key that is
// not the certificate's). Nothing is kept.
const char* credentials_failure(const char* server_base, const char* client_base);
// After a failed attempt (--retry): the session and its credentials go, so
// the next attempt builds them anew.
void close_tls_session();

// Signs of life, when both ends run with --retry: they agree on TLS
// heartbeats in the handshake (each allows the other to send requests, so
// each knows the other can), g_state.heartbeats_agreed. The sender then
// sends a heartbeat request once it has sent nothing for PEER_WAITS_MS
// (its source is quiet, or it keeps to a small --limit), and the receiver
// takes no more than SILENCE_LIMIT_MS of nothing at all from it for a
// path or a peer that went silent. The receiver answers no request: the
// sender asks for none, and reads nothing while it sends.
constexpr unsigned PEER_WAITS_MS = 15000;
constexpr unsigned SILENCE_LIMIT_MS = 60000;
// The sender, wherever it may wait: a heartbeat request when nothing went
// out for PEER_WAITS_MS (and heartbeats were agreed); a failure to send it
// ends the attempt as a failed send does.
void keep_peer_waiting();

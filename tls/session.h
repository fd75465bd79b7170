// The TLS session over the link: pinned credentials, TLS 1.2, the handshake.
#pragma once

// The application protocols two ends name in the handshake (ALPN) when both
// can resume a transfer; a peer that knows nothing of them sees nothing new.
// In version 2 a receiver into a pipe checks a continuation itself
// (transfer/pipe_resume.cpp); version 1, all that earlier builds name, left
// that to the sender, and goes on into a pipe only from its start now.
// A TLS client offers both, the newer first; the choice is the client's.
constexpr char RESUME_PROTOCOL[] = "dovekite-resume/2";
constexpr char RESUME_PROTOCOL_1[] = "dovekite-resume/1";

// Builds the credentials from the two base names (the client's may be "-")
// and the session in g_state, and completes the handshake. With
// `offer_resume` this end names the resume protocols (a TLS client offers
// them, a TLS server accepts one when offered, never demands it), and
// g_state.resume_agreed and resume_version tell whether both did, and which.
// Heartbeats are allowed with them, and with --retry or --verify (see
// keep_peer_waiting). Ends the process on any
// failure.
void start_tls_session(const char* server_base, const char* client_base, bool offer_resume);
// Whether the credentials start_tls_session would build load: null, or
// the line it would fail with (a missing or unreadable file, a key that is
// not the certificate's). Nothing is kept.
const char* credentials_failure(const char* server_base, const char* client_base);
// After a failed attempt (--retry): the session and its credentials go, so
// the next attempt builds them anew.
void close_tls_session();

// Signs of life, when both ends can resume, retry or verify: they agree on
// TLS heartbeats in the handshake (each allows the other to send requests,
// so each knows the other can), g_state.heartbeats_agreed. Then an end
// that has sent nothing for PEER_WAITS_MS while its peer waits for it (a
// quiet source, a small --limit, a long comparison, the receiver's flush
// and read-back) sends a heartbeat request, and the waiting end takes no
// more than SILENCE_LIMIT_MS (the answer deadline of the resume exchange)
// of nothing at all for a path or a peer that went silent. No request is
// answered: none asks for an answer.
constexpr unsigned PEER_WAITS_MS = 15000;
constexpr unsigned SILENCE_LIMIT_MS = 60000;
// Wherever the peer may wait for this end: a heartbeat request when nothing
// went out for PEER_WAITS_MS (and heartbeats were agreed); a failure to send
// it ends the attempt as a failed send does.
void keep_peer_waiting();

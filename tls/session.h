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
// After a failed attempt (--retry): the session and its credentials go, so
// the next attempt builds them anew.
void close_tls_session();

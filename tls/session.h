// The TLS session over the link: pinned credentials, TLS 1.2, the handshake.
#pragma once

// Builds the credentials from the two base names (the client's may be "-")
// and the session in g_state, and completes the handshake. Ends the process
// on any failure.
void start_tls_session(const char* server_base, const char* client_base);

// POSIX systems: GnuTLS says whether it gave either direction to the
// kernel (never where the kernel has no TLS).
#include "kernel_tls.h"

#include <gnutls/socket.h>

bool kernel_tls_active(gnutls_session_t session) { return gnutls_transport_is_ktls_enabled(session) != 0; }

// Whether the kernel seals and opens a session's records (GnuTLS's
// system-wide settings may hand them to it): one file per system, as only
// some have kernel TLS at all.
#pragma once

#include <gnutls/gnutls.h>

bool kernel_tls_active(gnutls_session_t session);

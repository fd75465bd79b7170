// Systems without kernel TLS: the records are always the program's.
#include "kernel_tls.h"

bool kernel_tls_active(gnutls_session_t) { return false; }

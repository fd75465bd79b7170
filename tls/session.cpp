// The TLS session: pinned credentials, TLS 1.2 with one cipher, the handshake.
#include "session.h"

#include <cstdio>
#include <string>

#include <gnutls/x509.h>

#include "dovekite.h"

namespace {

constexpr const char* PRIORITY_STRING =
    "NONE:+VERS-TLS1.2:+AES-256-GCM:+DHE-RSA:+ECDHE-RSA:+SHA384:+AEAD:+CTYPE-SRV-X509:+SIGN-RSA-SHA512:+COMP-"
    "NULL:+GROUP-ALL";

// "-" as the client's base name: no client certificate, no client authentication.
bool has_client_credentials(const char* client_base) { return std::string_view(client_base) != "-"; }

void load_own_credentials(const std::string& base)
{
    const std::string certificate = base + ".pem";
    const std::string key = base + ".key";
    if (gnutls_certificate_set_x509_key_file(g_state.credentials, certificate.c_str(), key.c_str(),
                                             GNUTLS_X509_FMT_PEM) != 0)
        fail_with_puts("gnutls_certificate_set_x509_key_file() failed");
}

// The file must hold exactly one certificate: the one the peer has to present
// or to have signed its own.
void load_trusted_certificate(const std::string& base)
{
    const std::string certificate = base + ".pem";
    if (gnutls_certificate_set_x509_trust_file(g_state.credentials, certificate.c_str(), GNUTLS_X509_FMT_PEM) != 1)
        fail_with_puts("gnutls_certificate_set_x509_trust_file() failed");
}

void load_credentials(const char* server_base, const char* client_base)
{
    const bool client_auth = has_client_credentials(client_base);
    if (g_state.mode & MODE_TLS_SERVER) {
        load_own_credentials(server_base);
        if (client_auth)
            load_trusted_certificate(client_base);
    } else {
        if (client_auth)
            load_own_credentials(client_base);
        load_trusted_certificate(server_base);
    }
}

// A failed check of the peer's certificate adds the library's account of why.
[[noreturn]] void report_handshake_failure(int result)
{
    if (result != GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR)
        fail_with_tls_error("handshake failed %s\r\n", result);
    std::printf("handshake failed %s\r\n", gnutls_strerror_name(result));
    const gnutls_certificate_type_t type = gnutls_certificate_type_get(g_state.session);
    const unsigned status = gnutls_session_get_verify_cert_status(g_state.session);
    gnutls_datum_t text{};
    if (gnutls_certificate_verification_status_print(status, type, &text, 0) < 0)
        fail_with_puts("gnutls_certificate_verification_status_print() failed");
    fail_with_puts(reinterpret_cast<const char*>(text.data)); // not freed: the process ends here
}

} // namespace

void start_tls_session(const char* server_base, const char* client_base)
{
    if (gnutls_global_init() != 0)
        fail_with_text(FAILURE_STATUS, "failed gnutls_global_init()\r\n");
    if (gnutls_certificate_allocate_credentials(&g_state.credentials) != 0)
        fail_with_text(FAILURE_STATUS, "gnutls_certificate_allocate_credentials() failed\r\n");
    load_credentials(server_base, client_base);

    const bool server = (g_state.mode & MODE_TLS_SERVER) != 0;
    if (gnutls_init(&g_state.session, server ? GNUTLS_SERVER : GNUTLS_CLIENT) != 0)
        fail_with_text(FAILURE_STATUS, "gnutls_init() failed\r\n");
    if (gnutls_priority_set_direct(g_state.session, PRIORITY_STRING, nullptr) != 0)
        fail_with_puts("gnutls_priority_set_direct() failed");
    if (gnutls_credentials_set(g_state.session, GNUTLS_CRD_CERTIFICATE, g_state.credentials) != 0)
        fail_with_puts("gnutls_credentials_set() failed");
    if (server && has_client_credentials(client_base)) {
        // Demand the client's certificate, naming no authority, so a client
        // holding one certificate always sends it.
        gnutls_certificate_server_set_request(g_state.session, GNUTLS_CERT_REQUIRE);
        gnutls_certificate_send_x509_rdn_sequence(g_state.session, 1);
    }
    // The peer passes with the pinned certificate or one it signed; the signer
    // need not be a certificate authority. No host name is checked.
    gnutls_session_set_verify_cert(g_state.session, nullptr, GNUTLS_VERIFY_DISABLE_CA_SIGN);
    gnutls_transport_set_int2(g_state.session, g_state.link, g_state.link);

    int result;
    do
        result = gnutls_handshake(g_state.session);
    while (result == GNUTLS_E_INTERRUPTED || result == GNUTLS_E_AGAIN);
    if (result < 0)
        report_handshake_failure(result);
}

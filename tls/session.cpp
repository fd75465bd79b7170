// The TLS session: pinned credentials, TLS 1.2 with one cipher, the handshake.
#include "session.h"

#include <cstdio>
#include <string>

#include <gnutls/x509.h>

#include "dovekite.h"
#include "../net/link.h"
#include "records.h"

namespace {

// TLS 1.2 only, AES-256-GCM only, RSA keys with SHA-512 signatures. ECDHE
// comes first, and the server's order decides, so two ends of ours always
// agree on it; finite-field DHE stays for peers that offer nothing else, but
// only with groups of 3072 bits or more (2048 is below the strength of the
// rest).
constexpr const char* PRIORITY_STRING =
    "NONE:+VERS-TLS1.2:+AES-256-GCM:+ECDHE-RSA:+DHE-RSA:+SHA384:+AEAD:+CTYPE-SRV-X509:+SIGN-RSA-SHA512:+COMP-"
    "NULL:+GROUP-EC-ALL:+GROUP-FFDHE3072:+GROUP-FFDHE4096:+GROUP-FFDHE6144:+GROUP-FFDHE8192:%SERVER_PRECEDENCE";

// "-" as the client's base name: no client certificate, no client authentication.
bool has_client_credentials(const char* client_base) { return std::string_view(client_base) != "-"; }

constexpr const char* KEY_FILE_FAILED = "gnutls_certificate_set_x509_key_file() failed";
constexpr const char* TRUST_FILE_FAILED = "gnutls_certificate_set_x509_trust_file() failed";

bool load_own_credentials(gnutls_certificate_credentials_t credentials, const std::string& base)
{
    const std::string certificate = base + ".pem";
    const std::string key = base + ".key";
    return gnutls_certificate_set_x509_key_file(credentials, certificate.c_str(), key.c_str(),
                                                GNUTLS_X509_FMT_PEM) == 0;
}

// The file must hold exactly one certificate: the one the peer has to present
// or to have signed its own.
bool load_trusted_certificate(gnutls_certificate_credentials_t credentials, const std::string& base)
{
    const std::string certificate = base + ".pem";
    return gnutls_certificate_set_x509_trust_file(credentials, certificate.c_str(), GNUTLS_X509_FMT_PEM) == 1;
}

// This end's own certificate and key, and the peer's certificate, into
// `credentials`: null, or the line of the first that fails.
const char* load_credentials(gnutls_certificate_credentials_t credentials, const char* server_base,
                             const char* client_base)
{
    const bool client_auth = has_client_credentials(client_base);
    if (g_state.mode & MODE_TLS_SERVER) {
        if (!load_own_credentials(credentials, server_base))
            return KEY_FILE_FAILED;
        if (client_auth && !load_trusted_certificate(credentials, client_base))
            return TRUST_FILE_FAILED;
    } else {
        if (client_auth && !load_own_credentials(credentials, client_base))
            return KEY_FILE_FAILED;
        if (!load_trusted_certificate(credentials, server_base))
            return TRUST_FILE_FAILED;
    }
    return nullptr;
}

// The handshake must be done this long after the TCP connection stands.
constexpr unsigned HANDSHAKE_DEADLINE_MS = 60000;

// The smallest RSA key a peer's certificate may have: 2048 bits, about the
// strength the rest of the session has at its weakest.
constexpr unsigned MIN_RSA_BITS = 2048;

// The verification status of the peer's certificates, as the library's
// GNUTLS_CERT_* bits; 0 when they passed.
unsigned peer_status = 0;

// Every certificate the peer presents must hold an RSA key of at least MIN_RSA_BITS.
unsigned check_key(const gnutls_datum_t& der)
{
    gnutls_x509_crt_t crt;
    if (gnutls_x509_crt_init(&crt) < 0)
        return GNUTLS_CERT_INVALID;
    unsigned status = 0;
    unsigned bits = 0;
    if (gnutls_x509_crt_import(crt, &der, GNUTLS_X509_FMT_DER) < 0)
        status = GNUTLS_CERT_INVALID;
    else if (gnutls_x509_crt_get_pk_algorithm(crt, &bits) != GNUTLS_PK_RSA || bits < MIN_RSA_BITS)
        status = GNUTLS_CERT_INVALID | GNUTLS_CERT_INSECURE_ALGORITHM;
    gnutls_x509_crt_deinit(crt);
    return status;
}

// The peer's own certificate against the pinned one alone: it passes when it
// is the pinned certificate or was signed by the pinned certificate's key,
// which need not be a certificate authority's. Nothing longer passes, since
// no other certificate is trusted to sign. Validity periods and signature
// algorithms are checked; no host name is.
unsigned check_against_pin(const gnutls_datum_t& der)
{
    gnutls_x509_trust_list_t trusted = nullptr;
    gnutls_certificate_get_trust_list(g_state.credentials, &trusted);
    gnutls_x509_trust_list_iter_t at = nullptr;
    gnutls_x509_crt_t pinned = nullptr, leaf = nullptr;
    unsigned status = GNUTLS_CERT_INVALID | GNUTLS_CERT_SIGNER_NOT_FOUND;
    if (gnutls_x509_trust_list_iter_get_ca(trusted, &at, &pinned) == 0 && gnutls_x509_crt_init(&leaf) == 0 &&
        gnutls_x509_crt_import(leaf, &der, GNUTLS_X509_FMT_DER) == 0 &&
        gnutls_x509_crt_verify(leaf, &pinned, 1, GNUTLS_VERIFY_DISABLE_CA_SIGN, &status) < 0)
        status = GNUTLS_CERT_INVALID;
    gnutls_x509_trust_list_iter_deinit(at);
    if (leaf)
        gnutls_x509_crt_deinit(leaf);
    if (pinned)
        gnutls_x509_crt_deinit(pinned);
    return status;
}

// Runs in the handshake once the peer's certificates have come; a refusal
// fails the handshake with GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR.
int verify_pinned_peer(gnutls_session_t session)
{
    unsigned count = 0;
    const gnutls_datum_t* presented = gnutls_certificate_get_peers(session, &count);
    if (presented == nullptr || count == 0)
        return GNUTLS_E_NO_CERTIFICATE_FOUND;
    peer_status = check_against_pin(presented[0]);
    for (unsigned i = 0; i < count; ++i)
        peer_status |= check_key(presented[i]);
    return peer_status == 0 ? 0 : GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
}

// Whether another attempt may cure a failed handshake: anything a stranger
// can cause may be, since a stranger at the peer's address (a scanner, a
// health check, a client of another protocol version, or without a
// certificate) must not end a run that waits for its peer. Only the peer's
// own word ends it: a certificate presented and not trusted (see below),
// or the alert that says it distrusts ours.
// (GnuTLS names a bad_certificate alert by what it was waiting for when it
// came, GNUTLS_E_NO_CERTIFICATE_FOUND for one: the alert itself tells.)
bool handshake_retryable()
{
    return gnutls_alert_get(g_state.session) != GNUTLS_A_BAD_CERTIFICATE;
}

// A failed check of the peer's certificate adds the library's account of why.
[[noreturn]] void report_handshake_failure(int result)
{
    if (result != GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR)
        fail_with_tls_code("handshake failed %s\r\n", result, handshake_retryable());
    // With --retry the peer is told, so that it stops too instead of trying
    // again: no other attempt makes this certificate trusted.
    if (g_state.retry_seconds != 0)
        gnutls_alert_send(g_state.session, GNUTLS_AL_FATAL, GNUTLS_A_BAD_CERTIFICATE);
    std::printf("handshake failed %s\r\n", gnutls_strerror_name(result));
    const gnutls_certificate_type_t type = gnutls_certificate_type_get(g_state.session);
    const unsigned status = peer_status;
    gnutls_datum_t text{};
    if (gnutls_certificate_verification_status_print(status, type, &text, 0) < 0)
        fail_with_puts("gnutls_certificate_verification_status_print() failed");
    fail_with_puts(reinterpret_cast<const char*>(text.data)); // not freed: the process ends here
}

} // namespace

const char* credentials_failure(const char* server_base, const char* client_base)
{
    gnutls_certificate_credentials_t trial = nullptr;
    if (gnutls_certificate_allocate_credentials(&trial) != 0)
        return nullptr; // nothing to tell: the run itself will say
    const char* failed = load_credentials(trial, server_base, client_base);
    gnutls_certificate_free_credentials(trial);
    return failed;
}

void close_tls_session()
{
    stop_own_records();
    if (g_state.session != nullptr)
        gnutls_deinit(g_state.session);
    g_state.session = nullptr;
    if (g_state.credentials != nullptr)
        gnutls_certificate_free_credentials(g_state.credentials);
    g_state.credentials = nullptr;
    g_state.resume_agreed = false;
    g_state.resume_version = 0;
    g_state.heartbeats_agreed = false;
    peer_status = 0;
}

void keep_peer_waiting()
{
    if (!g_state.heartbeats_agreed)
        return;
    if (link_quiet_ms() < PEER_WAITS_MS)
        return;
    // A request of 64 bytes, 16 of them padding (GnuTLS 3.7 cannot make
    // one without a payload).
    constexpr std::size_t REQUEST_SIZE = 64;
    int result;
    do
        result = gnutls_heartbeat_ping(g_state.session, REQUEST_SIZE, 1, 0);
    while (result == GNUTLS_E_AGAIN || result == GNUTLS_E_INTERRUPTED);
    if (result < 0)
        fail_with_tls_error("gnutls_record_send_file(): %s\r\n", result);
}

void start_tls_session(const char* server_base, const char* client_base, bool offer_resume)
{
    if (gnutls_global_init() != 0)
        fail_with_text(FAILURE_STATUS, "failed gnutls_global_init()\r\n");
    if (gnutls_certificate_allocate_credentials(&g_state.credentials) != 0)
        fail_with_text(FAILURE_STATUS, "gnutls_certificate_allocate_credentials() failed\r\n");
    if (const char* failed = load_credentials(g_state.credentials, server_base, client_base))
        fail_with_puts(failed);

    const bool server = (g_state.mode & MODE_TLS_SERVER) != 0;
    if (gnutls_init(&g_state.session, server ? GNUTLS_SERVER : GNUTLS_CLIENT) != 0)
        fail_with_text(FAILURE_STATUS, "gnutls_init() failed\r\n");
    if (gnutls_priority_set_direct(g_state.session, PRIORITY_STRING, nullptr) != 0)
        fail_with_puts("gnutls_priority_set_direct() failed");
    if (gnutls_credentials_set(g_state.session, GNUTLS_CRD_CERTIFICATE, g_state.credentials) != 0)
        fail_with_puts("gnutls_credentials_set() failed");
    // A server that sends its own DHE group, not one the client offered, is
    // held to the same 3072 bits.
    if (!server)
        gnutls_dh_set_prime_bits(g_state.session, 3072);
    if (server && has_client_credentials(client_base)) {
        // Demand the client's certificate, naming no authority, so a client
        // holding one certificate always sends it.
        gnutls_certificate_server_set_request(g_state.session, GNUTLS_CERT_REQUIRE);
        gnutls_certificate_send_x509_rdn_sequence(g_state.session, 1);
    }
    // The peer's certificate is checked during the handshake, by our own
    // function (see verify_pinned_peer): the library's own check with
    // GNUTLS_VERIFY_DISABLE_CA_SIGN would let any chain below the pinned
    // certificate pass, and keys of any size.
    gnutls_session_set_verify_function(g_state.session, verify_pinned_peer);
    // Only ends that may wait long on each other need to tell a silent peer
    // from a busy one: those that resume (the comparison), retry or verify
    // (the read-back before the closure). A peer sees nothing new
    // otherwise.
    const bool heartbeats = g_state.retry_seconds != 0 || offer_resume || g_state.verify_requested;
    if (heartbeats)
        gnutls_heartbeat_enable(g_state.session, GNUTLS_HB_PEER_ALLOWED_TO_SEND);
    if (offer_resume) {
        gnutls_datum_t protocols[] = {
            {reinterpret_cast<unsigned char*>(const_cast<char*>(RESUME_PROTOCOL)), sizeof RESUME_PROTOCOL - 1},
            {reinterpret_cast<unsigned char*>(const_cast<char*>(RESUME_PROTOCOL_1)), sizeof RESUME_PROTOCOL_1 - 1}};
        if (gnutls_alpn_set_protocols(g_state.session, protocols, 2, 0) != 0)
            fail_with_puts("gnutls_alpn_set_protocols() failed");
    }
    gnutls_transport_set_int2(g_state.session, g_state.link, g_state.link);
    gnutls_transport_set_pull_function(g_state.session, link_pull);
    gnutls_transport_set_pull_timeout_function(g_state.session, link_pull_timeout);
    gnutls_transport_set_vec_push_function(g_state.session, link_push);
    // A peer that connects but never completes the handshake (a stranger,
    // or a second TLS server) does not hold this end for ever.
    gnutls_handshake_set_timeout(g_state.session, HANDSHAKE_DEADLINE_MS);

    int result;
    do
        result = gnutls_handshake(g_state.session);
    while (result == GNUTLS_E_INTERRUPTED || result == GNUTLS_E_AGAIN);
    if (result < 0)
        report_handshake_failure(result);

    // A TLS client always checks the server; a TLS server checks its client
    // only when it was given the client's certificate.
    g_state.peer_authenticated = !server || has_client_credentials(client_base);
    // The peer allowed this end to send requests: it enabled them too.
    g_state.heartbeats_agreed =
        heartbeats && gnutls_heartbeat_allowed(g_state.session, GNUTLS_HB_LOCAL_ALLOWED_TO_SEND) != 0;
    gnutls_datum_t selected{};
    g_state.resume_version = 0;
    if (offer_resume && gnutls_alpn_get_selected_protocol(g_state.session, &selected) == 0) {
        const std::string_view chosen(reinterpret_cast<const char*>(selected.data), selected.size);
        if (chosen == std::string_view(RESUME_PROTOCOL, sizeof RESUME_PROTOCOL - 1))
            g_state.resume_version = 2;
        else if (chosen == std::string_view(RESUME_PROTOCOL_1, sizeof RESUME_PROTOCOL_1 - 1))
            g_state.resume_version = 1;
    }
    g_state.resume_agreed = g_state.resume_version != 0;
    start_own_records();
}

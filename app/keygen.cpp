// dovekite-keygen NAME [DAYS]: a certificate pair that dovekite accepts as it
// is: NAME.key (RSA 3072, PEM, unencrypted, readable by its owner only) and
// NAME.pem (self-signed, CN=NAME, SHA-512, valid DAYS days, 3650 by default).
// Never overwrites a file, never leaves one of the two without the other;
// prints the certificate's SHA-256 fingerprint.
// dovekite-keygen --fingerprint FILE.pem: that fingerprint of a certificate
// someone sent, to compare with what its owner's dovekite-keygen printed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include "../platform/win32.h"

namespace {

constexpr unsigned RSA_BITS = 3072;
constexpr long DEFAULT_DAYS = 3650;

// Files this run created, until both are whole: a failure or an interrupt
// removes them, so it never leaves a half pair. Changed only inside the
// section, so the interrupt's routine finds them as they are.
std::string claimed[2];
CRITICAL_SECTION claims;

void remove_claimed()
{
    for (auto& path : claimed)
        if (!path.empty()) {
            DeleteFileA(path.c_str());
            path.clear();
        }
}

// Ctrl-C, SIGINT, SIGTERM, SIGHUP while the files are written: they go, and
// the default action ends the process. The section is never left again.
BOOL WINAPI on_interrupt(DWORD)
{
    EnterCriticalSection(&claims);
    remove_claimed();
    return FALSE;
}

[[noreturn]] void die(const std::string& message)
{
    EnterCriticalSection(&claims);
    remove_claimed();
    std::fprintf(stderr, "dovekite-keygen: %s\n", message.c_str());
    std::exit(1);
}

void check(int result, const char* what)
{
    if (result < 0)
        die(std::string(what) + ": " + gnutls_strerror(result));
}

// The certificate's common name: the last part of NAME when NAME is a path.
std::string common_name(const std::string& name)
{
    const auto slash = name.find_last_of('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

[[noreturn]] void exists_already(const std::string& path)
{
    die(path + " exists already; nothing was written (remove it or choose another name)");
}

// `security`: null for the defaults, or owner_only_security(). Deleting it
// is shared, so the interrupt's routine can remove it while it is open.
HANDLE create_new(const std::string& path, std::string& claim, LPSECURITY_ATTRIBUTES security = nullptr)
{
    EnterCriticalSection(&claims);
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, security, CREATE_NEW, 0, nullptr);
    const DWORD code = GetLastError();
    if (h != INVALID_HANDLE_VALUE)
        claim = path;
    LeaveCriticalSection(&claims);
    if (h == INVALID_HANDLE_VALUE) {
        if (code == ERROR_FILE_EXISTS)
            exists_already(path);
        die("cannot create " + path + " (Windows error code " + std::to_string(code) + ")");
    }
    return h;
}

void write_all(HANDLE h, const gnutls_datum_t& data, const std::string& path)
{
    DWORD written = 0;
    if (!WriteFile(h, data.data, data.size, &written, nullptr) || !CloseHandle(h))
        die("cannot write " + path);
}

constexpr char USAGE[] = "usage: dovekite-keygen NAME [DAYS]\n"
                         "       dovekite-keygen --fingerprint FILE.pem\n"
                         "  writes NAME.key (private key) and NAME.pem (certificate) for dovekite, valid DAYS days\n"
                         "  (3650 by default), and prints the certificate's SHA-256 fingerprint;\n"
                         "  --fingerprint prints that of a certificate someone sent, to compare with theirs\n"
                         "  --help: this text; --version: the version\n";

[[noreturn]] void usage_error()
{
    std::fputs(USAGE, stderr);
    std::exit(87);
}

// "SHA-256 fingerprint of PATH:" and the digest on the next line, as hex pairs.
void print_fingerprint(gnutls_x509_crt_t crt, const std::string& path)
{
    unsigned char digest[32];
    size_t digest_size = sizeof digest;
    check(gnutls_x509_crt_get_fingerprint(crt, GNUTLS_DIG_SHA256, digest, &digest_size), "fingerprint");
    std::printf("SHA-256 fingerprint of %s:\n  ", path.c_str());
    for (size_t i = 0; i < digest_size; ++i)
        std::printf("%02X%s", digest[i], i + 1 < digest_size ? ":" : "\n");
}

// --fingerprint: the first certificate of a PEM file.
int fingerprint_of(const std::string& path)
{
    gnutls_datum_t pem{};
    const int loaded = gnutls_load_file(path.c_str(), &pem);
    if (loaded < 0)
        die("cannot read " + path);
    gnutls_x509_crt_t crt;
    check(gnutls_x509_crt_init(&crt), "gnutls_x509_crt_init");
    if (gnutls_x509_crt_import(crt, &pem, GNUTLS_X509_FMT_PEM) < 0)
        die(path + " holds no PEM certificate");
    print_fingerprint(crt, path);
    gnutls_x509_crt_deinit(crt);
    gnutls_free(pem.data);
    return 0;
}

void parse_days(const char* text, long* days)
{
    char* end = nullptr;
    *days = std::strtol(text, &end, 10);
    if (*end != '\0' || *days < 1 || *days > 36500)
        die(std::string("DAYS must be a whole number from 1 to 36500, not \"") + text + "\"");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3 || argv[1][0] == '\0')
        usage_error();
    const std::string name = argv[1];
    // Options; any other name that starts with '-' is taken for a mistyped
    // one, never for a file name.
    if (name == "--help" && argc == 2) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    if (name == "--version" && argc == 2) {
        std::puts("dovekite-keygen " DOVEKITE_VERSION);
        return 0;
    }
    if (name == "--fingerprint" && argc == 3)
        return fingerprint_of(argv[2]);
    if (name[0] == '-')
        usage_error();
    long days = DEFAULT_DAYS;
    if (argc == 3)
        parse_days(argv[2], &days);
    const std::string key_path = name + ".key", cert_path = name + ".pem";

    // An existing file leaves neither written: the names are looked at
    // first, so the key is not made in vain, and claimed with CREATE_NEW
    // only once both are ready in memory, so an interrupt while the key is
    // made leaves nothing behind.
    for (const std::string* path : {&key_path, &cert_path})
        if (GetFileAttributesA(path->c_str()) != INVALID_FILE_ATTRIBUTES)
            exists_already(*path);
    InitializeCriticalSection(&claims);
    if (!SetConsoleCtrlHandler(on_interrupt, TRUE))
        die("cannot watch for interrupts");

    check(gnutls_global_init(), "gnutls_global_init");
    gnutls_x509_privkey_t key;
    check(gnutls_x509_privkey_init(&key), "gnutls_x509_privkey_init");
    check(gnutls_x509_privkey_generate(key, GNUTLS_PK_RSA, RSA_BITS, 0), "generating the RSA key");

    gnutls_x509_crt_t crt;
    check(gnutls_x509_crt_init(&crt), "gnutls_x509_crt_init");
    check(gnutls_x509_crt_set_version(crt, 3), "setting the version");
    unsigned char serial[16];
    check(gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial), "making a serial number");
    serial[0] &= 0x7F; // a positive number
    serial[0] |= 0x01; // of full length
    check(gnutls_x509_crt_set_serial(crt, serial, sizeof serial), "setting the serial number");
    const std::time_t now = std::time(nullptr);
    check(gnutls_x509_crt_set_activation_time(crt, now - 60), "setting the start of validity");
    check(gnutls_x509_crt_set_expiration_time(crt, now + days * 86400), "setting the end of validity");
    const std::string cn = common_name(name);
    check(gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(),
                                        static_cast<unsigned>(cn.size())),
          "setting the name");
    check(gnutls_x509_crt_set_key(crt, key), "setting the key");
    check(gnutls_x509_crt_set_basic_constraints(crt, 0, -1), "setting basic constraints");
    check(gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_ENCIPHERMENT),
          "setting the key usage");
    unsigned char key_id[64];
    size_t key_id_size = sizeof key_id;
    check(gnutls_x509_crt_get_key_id(crt, 0, key_id, &key_id_size), "computing the key id");
    check(gnutls_x509_crt_set_subject_key_id(crt, key_id, key_id_size), "setting the key id");
    check(gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA512, 0), "signing the certificate");

    gnutls_datum_t key_pem{}, cert_pem{};
    check(gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &key_pem), "exporting the key");
    check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &cert_pem), "exporting the certificate");

    // The key is its owner's alone from the instant it exists: a file opened
    // by another user while it was still open to all would go on reading
    // whatever is written into it later.
    LPSECURITY_ATTRIBUTES owner_only = owner_only_security();
    if (owner_only == nullptr)
        die("cannot make a file that only its owner can read");
    HANDLE key_file = create_new(key_path, claimed[0], owner_only);
    HANDLE cert_file = create_new(cert_path, claimed[1]);
    write_all(key_file, key_pem, key_path);
    write_all(cert_file, cert_pem, cert_path);
    EnterCriticalSection(&claims);
    claimed[0].clear(); // a whole pair: nothing is undone from here on
    claimed[1].clear();
    LeaveCriticalSection(&claims);

    std::printf("wrote %s and %s (CN=%s, valid %ld days)\n", key_path.c_str(), cert_path.c_str(), cn.c_str(), days);
    print_fingerprint(crt, cert_path);

    gnutls_free(key_pem.data);
    gnutls_free(cert_pem.data);
    gnutls_x509_crt_deinit(crt);
    gnutls_x509_privkey_deinit(key);
    gnutls_global_deinit();
    return 0;
}

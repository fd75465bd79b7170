// Application data records sealed and opened outside GnuTLS's record layer
// (see records.h), with the session's own keys and sequence numbers.
#include "records.h"

#include <cstring>

#include "dovekite.h"
#include "kernel_tls.h"
#include "../net/link.h"

namespace {

constexpr unsigned char APPLICATION_DATA = 23;
constexpr unsigned char TLS12_MAJOR = 3, TLS12_MINOR = 3;
constexpr std::size_t AAD_SIZE = 13;

// What each record's tag covers beside its content: the sequence number,
// the type, the version and the content's length.
void make_aad(unsigned char (&aad)[AAD_SIZE], const unsigned char (&sequence)[8], std::size_t size)
{
    std::memcpy(aad, sequence, 8);
    aad[8] = APPLICATION_DATA;
    aad[9] = TLS12_MAJOR;
    aad[10] = TLS12_MINOR;
    aad[11] = static_cast<unsigned char>(size >> 8);
    aad[12] = static_cast<unsigned char>(size);
}

// The number after `sequence`, which is not the last one.
void next_sequence(unsigned char (&sequence)[8])
{
    for (int i = 7; i >= 0 && ++sequence[i] == 0; --i) {
    }
}

// The last number is GnuTLS's to refuse to go past.
// The record's nonce: the key's implicit part, then the explicit one.
void make_nonce(unsigned char (&nonce)[12], const RecordKey& key, const unsigned char* explicit_part)
{
    std::memcpy(nonce, key.salt, sizeof key.salt);
    std::memcpy(nonce + sizeof key.salt, explicit_part, RECORD_NONCE_SIZE);
}

bool last_sequence(const unsigned char (&sequence)[8])
{
    for (unsigned char byte : sequence)
        if (byte != 0xff)
            return false;
    return true;
}

struct OwnRecords {
    gnutls_session_t session; // the one these are for, or null
    RecordKey send;
    RecordKey receive;
    // The most content GnuTLS has put in one record: all the peer takes
    // when `send_limit_exact`, else at least that.
    std::size_t send_limit;
    bool send_limit_exact;
};
OwnRecords own{};

} // namespace

bool make_record_key(gnutls_session_t session, unsigned read, RecordKey& key)
{
    const gnutls_cipher_algorithm_t algorithm = gnutls_cipher_get(session);
    if (gnutls_protocol_get_version(session) != GNUTLS_TLS1_2 ||
        (algorithm != GNUTLS_CIPHER_AES_128_GCM && algorithm != GNUTLS_CIPHER_AES_256_GCM))
        return false;
    gnutls_datum_t iv{}, secret{};
    if (gnutls_record_get_state(session, read, nullptr, &iv, &secret, nullptr) != 0 ||
        iv.size != sizeof key.salt || secret.size != gnutls_cipher_get_key_size(algorithm))
        return false;
    std::memcpy(key.salt, iv.data, sizeof key.salt);
    return gnutls_aead_cipher_init(&key.cipher, algorithm, &secret) == 0;
}

bool seal_record(const RecordKey& key, const unsigned char (&sequence)[8], const void* content, std::size_t size,
                 unsigned char* record)
{
    const std::size_t length = RECORD_NONCE_SIZE + size + RECORD_TAG_SIZE;
    record[0] = APPLICATION_DATA;
    record[1] = TLS12_MAJOR;
    record[2] = TLS12_MINOR;
    record[3] = static_cast<unsigned char>(length >> 8);
    record[4] = static_cast<unsigned char>(length);
    std::memcpy(record + RECORD_HEADER_SIZE, sequence, RECORD_NONCE_SIZE);
    unsigned char nonce[12];
    make_nonce(nonce, key, sequence);
    unsigned char aad[AAD_SIZE];
    make_aad(aad, sequence, size);
    std::size_t sealed = size + RECORD_TAG_SIZE;
    return gnutls_aead_cipher_encrypt(key.cipher, nonce, sizeof nonce, aad, sizeof aad, RECORD_TAG_SIZE, content,
                                      size, record + RECORD_HEADER_SIZE + RECORD_NONCE_SIZE, &sealed) == 0 &&
           sealed == size + RECORD_TAG_SIZE;
}

long open_record(const RecordKey& key, const unsigned char (&sequence)[8], const unsigned char* record,
                 std::size_t size, void* content, std::size_t room)
{
    if (size < RECORD_OVERHEAD || record[0] != APPLICATION_DATA || record[1] != TLS12_MAJOR ||
        record[2] != TLS12_MINOR || ((std::size_t{record[3]} << 8) | record[4]) != size - RECORD_HEADER_SIZE)
        return -1;
    const std::size_t content_size = size - RECORD_OVERHEAD;
    if (content_size > room || content_size > RECORD_CONTENT_MAX)
        return -1;
    unsigned char nonce[12];
    make_nonce(nonce, key, record + RECORD_HEADER_SIZE);
    unsigned char aad[AAD_SIZE];
    make_aad(aad, sequence, content_size);
    std::size_t opened = room;
    if (gnutls_aead_cipher_decrypt(key.cipher, nonce, sizeof nonce, aad, sizeof aad, RECORD_TAG_SIZE,
                                   record + RECORD_HEADER_SIZE + RECORD_NONCE_SIZE,
                                   content_size + RECORD_TAG_SIZE, content, &opened) != 0 ||
        opened != content_size)
        return -1;
    return static_cast<long>(content_size);
}

void start_own_records()
{
    stop_own_records();
    // Records the kernel seals and opens are the kernel's alone.
    if (kernel_tls_active(g_state.session))
        return;
    if (!make_record_key(g_state.session, 0, own.send))
        return;
    if (!make_record_key(g_state.session, 1, own.receive)) {
        gnutls_aead_cipher_deinit(own.send.cipher);
        return;
    }
    own.session = g_state.session;
}

void stop_own_records()
{
    if (own.session == nullptr)
        return;
    gnutls_aead_cipher_deinit(own.send.cipher);
    gnutls_aead_cipher_deinit(own.receive.cipher);
    own = OwnRecords{};
}

namespace {

// The content of a record GnuTLS sent, to learn from: a peer may have
// asked for smaller records than the largest (a record size limit), which
// GnuTLS keeps to and tells nobody, but a record it sends takes no more.
void learn_send_limit(std::size_t asked, long sent)
{
    if (sent <= 0)
        return;
    const auto taken = static_cast<std::size_t>(sent);
    if (taken < asked)
        own.send_limit = taken, own.send_limit_exact = true;
    else if (!own.send_limit_exact && taken > own.send_limit)
        own.send_limit = taken;
}

// 0: not sealed here, GnuTLS is to send it.
long send_own_record(gnutls_session_t session, const void* content, std::size_t size)
{
    if (session != own.session || session == nullptr || size == 0)
        return 0;
    if (size > own.send_limit) {
        if (!own.send_limit_exact)
            return 0;
        size = own.send_limit;
    }
    unsigned char sequence[8];
    if (gnutls_record_get_state(own.session, 0, nullptr, nullptr, nullptr, sequence) != 0 ||
        last_sequence(sequence))
        return 0;
    char* room = nullptr;
    const int gathered = link_gather_room(size + RECORD_OVERHEAD, &room);
    if (gathered <= 0)
        return gathered < 0 ? GNUTLS_E_PUSH_ERROR : 0;
    if (!seal_record(own.send, sequence, content, size, reinterpret_cast<unsigned char*>(room)))
        return 0;
    // The number is the session's again before anything else can send.
    next_sequence(sequence);
    if (gnutls_record_set_state(own.session, 0, sequence) != 0)
        return 0;
    link_gathered(size + RECORD_OVERHEAD);
    return static_cast<long>(size);
}

// -1: not opened here, GnuTLS is to read it.
long receive_own_record(gnutls_session_t session, void* content, std::size_t room)
{
    if (session != own.session || session == nullptr || gnutls_record_check_pending(session) != 0)
        return -1;
    const unsigned char* ahead = nullptr;
    const std::size_t held = link_read_ahead(&ahead);
    if (held < RECORD_HEADER_SIZE)
        return -1;
    const std::size_t size = RECORD_HEADER_SIZE + ((std::size_t{ahead[3]} << 8) | ahead[4]);
    // An empty record is GnuTLS's to count and skip (0 here is the close),
    // and one larger than this end takes is GnuTLS's to refuse.
    if (held < size || size <= RECORD_OVERHEAD || size - RECORD_OVERHEAD > gnutls_record_get_max_size(own.session))
        return -1;
    unsigned char sequence[8];
    if (gnutls_record_get_state(own.session, 1, nullptr, nullptr, nullptr, sequence) != 0 ||
        last_sequence(sequence))
        return -1;
    const long opened = open_record(own.receive, sequence, ahead, size, content, room);
    if (opened < 0)
        return -1;
    next_sequence(sequence);
    if (gnutls_record_set_state(own.session, 1, sequence) != 0)
        return -1;
    link_take(size);
    return opened;
}

} // namespace

long send_content_record(gnutls_session_t session, const void* content, std::size_t size)
{
    const long sealed = send_own_record(session, content, size);
    if (sealed != 0)
        return sealed;
    const long sent = gnutls_record_send(session, content, size);
    if (session == own.session)
        learn_send_limit(size, sent);
    return sent;
}

long receive_content_record(gnutls_session_t session, void* content, std::size_t room)
{
    const long opened = receive_own_record(session, content, room);
    return opened >= 0 ? opened : gnutls_record_recv(session, content, room);
}

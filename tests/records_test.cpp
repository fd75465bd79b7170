// Records sealed and opened by the program's own record code against
// GnuTLS's own record layer, on a TLS 1.2 AES-GCM session pair in this
// process: the same bytes on the wire, and nothing that was changed opens.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gnutls/gnutls.h>

#include "../tls/records.h"

namespace {

constexpr const char* kPriority = "NONE:+VERS-TLS1.2:+AES-256-GCM:+AEAD:+PSK:+SHA384:+COMP-NULL:+SIGN-ALL";
unsigned char secret[32] = {7, 7, 7};

// What the writing session pushes, kept instead of sent.
std::string pushed;
ssize_t keep_pushed(gnutls_transport_ptr_t, const void* data, size_t size)
{
    pushed.append(static_cast<const char*>(data), size);
    return static_cast<ssize_t>(size);
}

std::string content_of(std::size_t size)
{
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        content[i] = static_cast<char>(i * 131 + i / 251);
    return content;
}

// A client and a server with one pre-shared key, handshaken over a socket
// pair; the client's pushes are then kept in `pushed`.
struct SessionPair {
    int sockets[2] = {-1, -1};
    gnutls_psk_client_credentials_t client_key = nullptr;
    gnutls_psk_server_credentials_t server_key = nullptr;
    gnutls_session_t client = nullptr;
    gnutls_session_t server = nullptr;

    static int server_key_of(gnutls_session_t, const char*, gnutls_datum_t* key)
    {
        key->data = static_cast<unsigned char*>(gnutls_malloc(sizeof secret));
        std::memcpy(key->data, secret, sizeof secret);
        key->size = sizeof secret;
        return 0;
    }

    SessionPair()
    {
        const gnutls_datum_t key{secret, sizeof secret};
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
        EXPECT_EQ(gnutls_psk_allocate_client_credentials(&client_key), 0);
        EXPECT_EQ(gnutls_psk_set_client_credentials(client_key, "test", &key, GNUTLS_PSK_KEY_RAW), 0);
        EXPECT_EQ(gnutls_psk_allocate_server_credentials(&server_key), 0);
        gnutls_psk_set_server_credentials_function(server_key, server_key_of);
        EXPECT_EQ(gnutls_init(&client, GNUTLS_CLIENT), 0);
        EXPECT_EQ(gnutls_init(&server, GNUTLS_SERVER), 0);
        EXPECT_EQ(gnutls_priority_set_direct(client, kPriority, nullptr), 0);
        EXPECT_EQ(gnutls_priority_set_direct(server, kPriority, nullptr), 0);
        EXPECT_EQ(gnutls_credentials_set(client, GNUTLS_CRD_PSK, client_key), 0);
        EXPECT_EQ(gnutls_credentials_set(server, GNUTLS_CRD_PSK, server_key), 0);
        gnutls_transport_set_int(client, sockets[0]);
        gnutls_transport_set_int(server, sockets[1]);
        gnutls_handshake_set_timeout(client, 20000);
        gnutls_handshake_set_timeout(server, 20000);
        int server_result = 0;
        std::thread other([&] { server_result = gnutls_handshake(server); });
        const int client_result = gnutls_handshake(client);
        other.join();
        EXPECT_EQ(client_result, 0) << gnutls_strerror(client_result);
        EXPECT_EQ(server_result, 0) << gnutls_strerror(server_result);
        gnutls_transport_set_push_function(client, keep_pushed);
        pushed.clear();
    }

    ~SessionPair()
    {
        gnutls_deinit(client);
        gnutls_deinit(server);
        gnutls_psk_free_client_credentials(client_key);
        gnutls_psk_free_server_credentials(server_key);
        close(sockets[0]);
        close(sockets[1]);
    }

    // The client's next sequence number for writing.
    void next_write(unsigned char (&sequence)[8]) const
    {
        ASSERT_EQ(gnutls_record_get_state(client, 0, nullptr, nullptr, nullptr, sequence), 0);
    }
};

std::vector<unsigned char> sealed(const RecordKey& key, const unsigned char (&sequence)[8], const std::string& content)
{
    std::vector<unsigned char> record(content.size() + RECORD_OVERHEAD);
    EXPECT_TRUE(seal_record(key, sequence, content.data(), content.size(), record.data()));
    return record;
}

// GnuTLS's record of the same content under the same number is byte for
// byte the one sealed here, and GnuTLS on the other end opens ours.
TEST(Records, SealedAsGnuTlsSealsAndOpenedByIt)
{
    SessionPair pair;
    RecordKey writing{};
    ASSERT_TRUE(make_record_key(pair.client, 0, writing));
    for (const std::size_t size : {std::size_t{1}, std::size_t{8}, std::size_t{16383}, RECORD_CONTENT_MAX}) {
        SCOPED_TRACE(size);
        const std::string content = content_of(size);
        unsigned char sequence[8];
        pair.next_write(sequence);
        pushed.clear();
        ASSERT_EQ(gnutls_record_send(pair.client, content.data(), content.size()), static_cast<ssize_t>(size));
        const std::vector<unsigned char> ours = sealed(writing, sequence, content);
        ASSERT_EQ(pushed.size(), ours.size());
        EXPECT_EQ(std::string(ours.begin(), ours.end()), pushed);

        // The server has read nothing yet under this number: it takes ours.
        ASSERT_EQ(write(pair.sockets[0], ours.data(), ours.size()), static_cast<ssize_t>(ours.size()));
        std::string got(size, '\0');
        std::size_t total = 0;
        while (total < size) {
            const ssize_t n = gnutls_record_recv(pair.server, got.data() + total, size - total);
            ASSERT_GT(n, 0) << gnutls_strerror(static_cast<int>(n));
            total += static_cast<std::size_t>(n);
        }
        EXPECT_EQ(got, content);
    }
    gnutls_aead_cipher_deinit(writing.cipher);
}

// A record opens only whole and unchanged, under its own number, into room
// enough for all of it; opened, it gives exactly its content.
TEST(Records, OnlyAnUnchangedRecordUnderItsNumberOpens)
{
    SessionPair pair;
    RecordKey writing{}, reading{};
    ASSERT_TRUE(make_record_key(pair.client, 0, writing));
    ASSERT_TRUE(make_record_key(pair.server, 1, reading));
    const std::string content = content_of(1000);
    unsigned char sequence[8];
    pair.next_write(sequence);
    const std::vector<unsigned char> record = sealed(writing, sequence, content);

    std::string out(content.size(), '\0');
    ASSERT_EQ(open_record(reading, sequence, record.data(), record.size(), out.data(), out.size()),
              static_cast<long>(content.size()));
    EXPECT_EQ(out, content);

    // Each field changed in turn: type, version, length, explicit nonce,
    // ciphertext, tag.
    for (const std::size_t at : {std::size_t{0}, std::size_t{2}, std::size_t{4}, std::size_t{9},
                                 std::size_t{13}, std::size_t{500}, record.size() - 1}) {
        SCOPED_TRACE(at);
        std::vector<unsigned char> changed = record;
        changed[at] ^= 0x01;
        EXPECT_EQ(open_record(reading, sequence, changed.data(), changed.size(), out.data(), out.size()), -1);
    }
    unsigned char other[8];
    std::memcpy(other, sequence, sizeof other);
    other[7] ^= 1;
    EXPECT_EQ(open_record(reading, other, record.data(), record.size(), out.data(), out.size()), -1);
    EXPECT_EQ(open_record(reading, sequence, record.data(), record.size() - 1, out.data(), out.size()), -1);
    EXPECT_EQ(open_record(reading, sequence, record.data(), record.size(), out.data(), out.size() - 1), -1);
    gnutls_aead_cipher_deinit(writing.cipher);
    gnutls_aead_cipher_deinit(reading.cipher);
}

} // namespace

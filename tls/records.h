// The records that carry a file's content, sealed and opened here instead
// of by GnuTLS's record layer.
//
// With AES-GCM a TLS 1.2 record is a 5-byte header, an 8-byte explicit
// nonce, the ciphertext and a 16-byte tag: one pass of the cipher between
// fixed fields. Done here, a record is sealed straight into what the link
// sends and opened straight out of what the link read ahead into the
// receive buffer, where GnuTLS copies each record's bytes twice more. The
// bytes on the wire are the ones GnuTLS makes (the explicit nonce is the
// sequence number, as GnuTLS sets it), and the keys and sequence numbers
// stay the session's: each record takes the next number from the session
// and gives the one after it back, so GnuTLS always carries on where these
// left off (the header, heartbeats, alerts, the close). Anything but a
// whole, well-formed application data record of ours to take, and any
// record that fails to open, is left where it is for GnuTLS, which then
// reads and judges it as it always has.
#pragma once

#include <cstddef>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

constexpr std::size_t RECORD_HEADER_SIZE = 5;
constexpr std::size_t RECORD_NONCE_SIZE = 8;
constexpr std::size_t RECORD_TAG_SIZE = 16;
constexpr std::size_t RECORD_OVERHEAD = RECORD_HEADER_SIZE + RECORD_NONCE_SIZE + RECORD_TAG_SIZE;
// The most content a TLS 1.2 record may hold.
constexpr std::size_t RECORD_CONTENT_MAX = 16384;

// One direction's key, and the implicit part of its nonce.
struct RecordKey {
    gnutls_aead_cipher_hd_t cipher;
    unsigned char salt[4];
};

// The key of `session`'s reading (`read`) or writing direction, for a
// TLS 1.2 session with AES-GCM; false for any other (nothing to let go).
// gnutls_aead_cipher_deinit lets a key's cipher go.
bool make_record_key(gnutls_session_t session, unsigned read, RecordKey& key);

// The application data record with sequence number `sequence` (big-endian,
// as GnuTLS keeps it) and `size` bytes of content, into `record`, which
// holds size + RECORD_OVERHEAD bytes. False if the cipher fails.
bool seal_record(const RecordKey& key, const unsigned char (&sequence)[8], const void* content, std::size_t size,
                 unsigned char* record);
// The content of the whole application data record `record` (header
// included, `size` bytes) with sequence number `sequence`, into `content`
// (`room` bytes): its size, or -1 if it does not open (a wrong tag, a
// wrong number) or does not fit.
long open_record(const RecordKey& key, const unsigned char (&sequence)[8], const unsigned char* record,
                 std::size_t size, void* content, std::size_t room);

// After the handshake of g_state.session: its content's records are ours
// to seal and open when it is TLS 1.2 with AES-GCM (otherwise, and for any
// other session, GnuTLS does all, as before). stop_own_records lets the
// keys go; it comes before the session goes.
void start_own_records();
void stop_own_records();

// One record of `content` (at most as much as GnuTLS would put in one), as
// gnutls_record_send: the bytes it took, or GnuTLS's error. While the link
// gathers records (link_gather), sealed here straight into what the link
// sends, once a record sent by GnuTLS has shown how much the peer takes in
// one.
long send_content_record(gnutls_session_t session, const void* content, std::size_t size);
// The next record's content, as gnutls_record_recv (without its own
// handling of what is not application data: the caller's). Opened here
// into `content` when the link has read all of the record ahead, it is
// application data that fits in `room`, and GnuTLS holds nothing of its
// own to give first; otherwise GnuTLS reads it.
long receive_content_record(gnutls_session_t session, void* content, std::size_t room);

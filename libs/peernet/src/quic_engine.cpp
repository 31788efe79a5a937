// QUIC connections over ngtcp2 0.12 with GnuTLS for the handshake. Every ngtcp2 call of the
// library is in this file. Peers present their Ed25519 key as an RFC 7250 raw public key;
// the verify callback records it (and, on the dialling side, checks it is the dialled key).

#include "quic_engine.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>

#include "stream_text.hpp"

namespace vorn::peernet::detail {

// Timestamps are nanoseconds on the steady clock, the unit ngtcp2 works in. A wall clock could
// jump backwards and upset its timers.
std::uint64_t engine_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

namespace {

// DER prefixes of an Ed25519 SubjectPublicKeyInfo and of a PKCS#8 private key.
constexpr std::uint8_t kSpkiPrefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
// This prefix is 16 bytes and the one above is 12. With 32 key bytes appended they fill the 48 and
// 44 byte buffers in make_tls_identity, so the copy offsets there must change with them.
constexpr std::uint8_t kPkcs8Prefix[] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                         0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};

// QUIC requires TLS 1.3 and forbids its middlebox compatibility mode, hence the first entries. The
// certificate types are cut down to raw public keys and the signatures to Ed25519, which matches
// what verify_peer accepts.
constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:-SIGN-ALL:+SIGN-EDDSA-ED25519:"
    "-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK";

constexpr std::uint8_t kAlertNoApplicationProtocol = 120;
// QUIC carries a TLS alert as transport error 0x100 plus the alert number. Alert 120 therefore
// arrives as 256 + 120 = 376, which peer_close_error takes apart again.
constexpr std::uint64_t kCryptoErrorBase = 0x100;
// Largest UDP payload this side writes. It is given to ngtcp2 as max_tx_udp_payload_size and is
// also the space offered for each packet in write(), so the two must stay equal.
constexpr std::size_t kMaxPacket = 1452;
// Upper bound of packets handed to one send call. The batch buffer is 32 * 1452 = 46464 bytes.
constexpr std::size_t kBatchPackets = 32;
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kRecvBlock = 64 * 1024;

// Declared ahead because make_tls_identity installs it, while its body needs the complete
// QuicConn::Impl defined further down.
int verify_peer(gnutls_session_t session);

}  // namespace

// Owns the GnuTLS credentials and is held by shared_ptr. A session keeps only a pointer to them,
// so each Impl holds a reference until its session is gone. Copying the object would free cred
// twice.
class TlsIdentity {
 public:
  ~TlsIdentity() {
    if (cred) gnutls_certificate_free_credentials(cred);
  }
  gnutls_certificate_credentials_t cred = nullptr;
};

// Builds the public and private key encodings by putting the raw 32-byte values behind fixed
// prefixes, then loads both as a raw public key pair. On an early return the shared_ptr frees the
// credentials already allocated.
Result<std::shared_ptr<TlsIdentity>> make_tls_identity(const SecretKey& secret) {
  auto id = std::make_shared<TlsIdentity>();
  if (gnutls_certificate_allocate_credentials(&id->cred) != 0)
    return fail(ErrorKind::Io, "The TLS credentials could not be allocated.");
  EndpointKey pub = public_key_of(secret);
  std::uint8_t spki[44], pkcs8[48];
  std::memcpy(spki, kSpkiPrefix, sizeof kSpkiPrefix);
  std::memcpy(spki + 12, pub.bytes().data(), 32);
  std::memcpy(pkcs8, kPkcs8Prefix, sizeof kPkcs8Prefix);
  std::memcpy(pkcs8 + 16, secret.seed.data(), 32);
  gnutls_datum_t spki_d{spki, sizeof spki}, key_d{pkcs8, sizeof pkcs8};
  int rv =
      gnutls_certificate_set_rawpk_key_mem(id->cred, &spki_d, &key_d, GNUTLS_X509_FMT_DER, nullptr, 0, nullptr, 0, 0);
  // The seed copy is wiped before rv is looked at, so it does not stay on the stack when loading
  // fails either.
  sodium_memzero(pkcs8, sizeof pkcs8);
  if (rv != 0)
    return fail(ErrorKind::InvalidArgument,
                std::string("The device key could not be loaded into TLS: ") + gnutls_strerror(rv) + ".");
  // The callback belongs to the credentials, so it runs for each connection sharing this identity.
  // It finds its own connection through the session pointer set in setup_tls.
  gnutls_certificate_set_verify_function(id->cred, verify_peer);
  return id;
}

namespace {

// Outgoing bytes of one stream, kept until the peer acknowledges them because ngtcp2 refers to
// them without copying. The offsets keep acked <= sent <= total, and total - acked is the size of
// chunks less front_skip. With chunks of 100 and 50 bytes, front_skip 20 and acked 500, total is
// 630.
struct SendBuf {
  std::deque<std::vector<std::uint8_t>> chunks;  // unacknowledged data, oldest first
  std::uint64_t acked = 0;                       // stream offset of chunks.front()[front_skip]
  std::size_t front_skip = 0;
  std::uint64_t sent = 0;   // stream offset handed to ngtcp2
  std::uint64_t total = 0;  // stream offset after the last queued byte
  bool fin_queued = false;
  bool fin_sent = false;
  bool blocked = false;    // flow control of the stream is exhausted
  bool shut = false;       // reset locally, or stopped by the peer
  bool peer_stop = false;  // the peer asked us to stop sending
  std::optional<std::uint64_t> peer_stop_code;
  // Data given up by a reset. ngtcp2 may still point into it (a packet being packed, frames
  // awaiting loss detection), so it is freed only with the stream, after ngtcp2 closed it.
  std::deque<std::vector<std::uint8_t>> retired;

  // Moving a vector keeps its heap block in place, so pointers held by ngtcp2 stay valid in
  // retired. Setting the three offsets equal leaves nothing to send or wait for, and a late
  // acked_cb finds no chunks and changes nothing.
  void give_up_unacked() {
    for (auto& c : chunks) retired.push_back(std::move(c));
    chunks.clear();
    front_skip = 0;
    acked = sent = total;
  }
};

// Received bytes waiting for pull(). buffered is the size of chunks less front_off, the part of
// the first block already read. It can be 0 while chunks still holds one empty block kept for
// reuse.
struct RecvBuf {
  std::deque<std::vector<std::uint8_t>> chunks;
  std::size_t front_off = 0;
  std::uint64_t buffered = 0;
  bool fin = false;
  // Set when pull() has reported the end of the stream. After that a reset from the peer is no
  // longer recorded and stop() does nothing.
  bool end_seen = false;
  std::optional<std::uint64_t> reset_by_peer;
  bool stopped = false;  // stopped locally: data arriving now is discarded
};

// One stream as seen by both ngtcp2 and the application. It stays in the map until the transport
// has closed it, both halves are released and it is no longer queued for accept; maybe_erase
// checks all four.
struct Stream {
  std::int64_t id;
  bool bidi;
  bool local;     // opened by this side
  bool has_send;  // this side sends on it
  bool has_recv;  // this side receives on it
  SendBuf tx;
  RecvBuf rx;
  bool transport_closed = false;
  bool send_released = false;
  bool recv_released = false;
  bool queued = false;  // waiting for accept
};

}  // namespace

// State behind QuicConn. ngtcp2 and the GnuTLS session both hold raw pointers into this object, so
// it must not move once they exist; QuicConn keeps it behind a unique_ptr.
struct QuicConn::Impl {
  EngineHost& host;
  EngineConfig cfg;
  std::shared_ptr<TlsIdentity> tls;
  bool is_server = false;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  ngtcp2_crypto_conn_ref conn_ref{};
  SockAddr local, remote;
  std::optional<EndpointKey> expected_key;  // client: the key that was dialled
  std::optional<EndpointKey> peer_key;
  std::optional<Error> verify_error;
  std::string requested_alpn;
  bool handshake_complete = false;
  // Why the connection ended; the first reason recorded stays. It is set together with in_closing,
  // after which read(), write() and handle_expiry() return at once.
  std::optional<Error> end;
  bool in_closing = false;
  int pending_failure = 0;  // a fatal read error, closed by the next write()
  // The CONNECTION_CLOSE this side sent, kept for resend_close(). It stays empty when the peer
  // closed first.
  std::vector<std::uint8_t> close_packet;
  std::map<std::int64_t, Stream> streams;
  std::deque<std::int64_t> incoming_bi, incoming_uni;
  std::vector<std::uint8_t> out;  // packet batch buffer

  explicit Impl(EngineHost& h, const EngineConfig& c) : host(h), cfg(c) {}
  // The connection goes before the TLS session it was given as native handle. Members are
  // destroyed after this body, so the stream buffers and credentials outlive everything in ngtcp2
  // and GnuTLS that points at them.
  ~Impl() {
    if (conn) ngtcp2_conn_del(conn);
    if (session) gnutls_deinit(session);
  }

  Stream* find(std::int64_t sid) {
    auto it = streams.find(sid);
    return it == streams.end() ? nullptr : &it->second;
  }

  // Works out the directions from the stream id and from who opened it. A unidirectional stream
  // carries data only from its opener. The half this side does not have is marked released at
  // once, since nobody will release it and maybe_erase would wait forever.
  Stream& add_stream(std::int64_t sid, bool local_open) {
    Stream s{};
    s.id = sid;
    s.bidi = ngtcp2_is_bidi_stream(sid) != 0;
    s.local = local_open;
    s.has_send = s.bidi || local_open;
    s.has_recv = s.bidi || !local_open;
    if (!s.has_send) s.send_released = true;
    if (!s.has_recv) s.recv_released = true;
    return streams.emplace(sid, std::move(s)).first->second;
  }

  // Forgets a stream once ngtcp2 is done with it and the application let go of it.
  void maybe_erase(std::int64_t sid) {
    auto it = streams.find(sid);
    if (it == streams.end()) return;
    Stream& s = it->second;
    if (!s.transport_closed || !s.send_released || !s.recv_released || s.queued) return;
    // Copied out first because erase destroys s.
    bool remote_open = !s.local, bidi = s.bidi;
    streams.erase(it);
    // A peer may open a further stream only once we let go of one of its streams.
    if (remote_open && conn) {
      if (bidi) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
      else ngtcp2_conn_extend_max_streams_uni(conn, 1);
    }
  }

  // Later errors do not replace the first, so a failure that follows a close cannot hide the
  // original cause. The host is woken in either case.
  void set_end(Error e) {
    if (!end) end = std::move(e);
    host.wake();
  }

  // Ends the sending half after the peer refused more data. The first code reported is kept.
  // ngtcp2 is told to shut the stream only if this side had not done so already, which is why
  // tx.shut is tested before it is set. An absent code is sent as 0.
  void peer_stopped(Stream& s, std::optional<std::uint64_t> code) {
    if (!s.tx.peer_stop) {
      s.tx.peer_stop = true;
      s.tx.peer_stop_code = code;
    }
    if (!s.tx.shut && conn && !end) ngtcp2_conn_shutdown_stream_write(conn, s.id, code.value_or(0));
    s.tx.shut = true;
    s.tx.give_up_unacked();
    host.send_ended(s.id);
    host.wake();
  }

  // Turns the peer's CONNECTION_CLOSE into the application's error.
  Error peer_close_error() {
    ngtcp2_connection_close_error cc{};
    ngtcp2_conn_get_connection_close_error(conn, &cc);
    std::string reason(reinterpret_cast<const char*>(cc.reason), cc.reason ? cc.reasonlen : 0);
    if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION)
      return text::closed_by_peer(cc.error_code, reason);
    if (!handshake_complete) {
      if (cc.error_code == kCryptoErrorBase + kAlertNoApplicationProtocol)
        return text::protocol_refused(requested_alpn);
      if (cc.error_code >= kCryptoErrorBase && cc.error_code < kCryptoErrorBase + 256)
        return {ErrorKind::HandshakeFailed,
                "The peer refused the handshake (TLS alert " + std::to_string(cc.error_code - kCryptoErrorBase) + ").",
                std::nullopt};
      return {ErrorKind::HandshakeFailed,
              "The peer ended the handshake with transport error " + std::to_string(cc.error_code) + ".", std::nullopt};
    }
    if (cc.error_code == 0) return text::closed_by_peer(0, reason);
    return {ErrorKind::ConnectionLost,
            "The peer ended the connection with transport error " + std::to_string(cc.error_code) + ".", std::nullopt};
  }

  Error local_failure(int rv) {
    // A reason recorded by verify_peer or handshake_completed_cb comes first, since ngtcp2 only
    // knows that a callback or the TLS layer failed.
    if (verify_error) return *verify_error;
    if (!handshake_complete) {
      if (rv == NGTCP2_ERR_CRYPTO) {
        std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
        if (alert == kAlertNoApplicationProtocol) return text::protocol_refused(requested_alpn);
        return {ErrorKind::HandshakeFailed,
                "The handshake with the peer failed (TLS alert " + std::to_string(alert) + ").", std::nullopt};
      }
      return {ErrorKind::HandshakeFailed,
              std::string("The handshake with the peer failed: ") + ngtcp2_strerror(rv) + ".", std::nullopt};
    }
    return {ErrorKind::ConnectionLost, std::string("The connection failed: ") + ngtcp2_strerror(rv) + ".",
            std::nullopt};
  }

  // A fatal error on our side: tell the peer (transport close) and end.
  void fail_locally(int rv, std::uint64_t now, const SendFn* send) {
    Error e = local_failure(rv);
    if (!in_closing && conn && send) {
      ngtcp2_connection_close_error cc{};
      if (rv == NGTCP2_ERR_CRYPTO)
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, ngtcp2_conn_get_tls_alert(conn), nullptr, 0);
      else ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
      write_close(cc, now, *send);
    }
    in_closing = true;
    set_end(std::move(e));
  }

  void write_close(const ngtcp2_connection_close_error& cc, std::uint64_t now, const SendFn& send) {
    std::vector<std::uint8_t> buf(kMaxPacket);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf.data(), buf.size(), &cc, now);
    // With nothing written, close_packet stays empty and resend_close() has nothing to repeat. The
    // 0 passed to send marks a single packet rather than a batch.
    if (n > 0) {
      buf.resize(static_cast<std::size_t>(n));
      close_packet = std::move(buf);
      send(close_packet.data(), close_packet.size(), 0);
    }
  }

  // Creates the session and ties it to this object. Any failing step returns false; the caller
  // then drops the Impl, whose destructor frees the session if it was created.
  bool setup_tls(bool server, const std::vector<std::string>& alpns) {
    unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_END_OF_EARLY_DATA;
    if (gnutls_init(&session, flags) != 0) return false;
    int rv = server ? ngtcp2_crypto_gnutls_configure_server_session(session)
                    : ngtcp2_crypto_gnutls_configure_client_session(session);
    if (rv != 0) return false;
    if (gnutls_priority_set_direct(session, kPriority, nullptr) != 0) return false;
    if (gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, tls->cred) != 0) return false;
    // GnuTLS servers do not ask for a client certificate by default. Without this line a client
    // could connect without showing its key, and handshake_completed_cb would refuse it for the
    // missing peer_key.
    if (server) gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
    std::vector<gnutls_datum_t> protos;
    for (auto& p : alpns)
      protos.push_back(
          {reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), static_cast<unsigned>(p.size())});
    // With the mandatory flag, a server that shares no protocol with the client fails the
    // handshake instead of going on without one.
    if (gnutls_alpn_set_protocols(session, protos.data(), static_cast<unsigned>(protos.size()),
                                  GNUTLS_ALPN_MANDATORY) != 0)
      return false;
    conn_ref.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return static_cast<Impl*>(ref->user_data)->conn; };
    conn_ref.user_data = this;
    // The ngtcp2 crypto helper and verify_peer both read this pointer back as an
    // ngtcp2_crypto_conn_ref, so it must be conn_ref and not the Impl itself.
    gnutls_session_set_ptr(session, &conn_ref);
    return true;
  }

  // Gives an empty string when there is no session or no protocol has been selected. The client
  // compares this with the protocol it asked for, so an empty answer counts as a refusal there.
  std::string negotiated_alpn() const {
    if (!session) return {};
    gnutls_datum_t d{};
    if (gnutls_alpn_get_selected_protocol(session, &d) != 0) return {};
    return std::string(reinterpret_cast<const char*>(d.data), d.size);
  }

  // Callbacks from ngtcp2.
  static Impl* self(void* user) { return static_cast<Impl*>(user); }

  static void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { randombytes_buf(dest, len); }

  // Issues a further connection id for this side. The reset token is derived from the id and the
  // configured secret, so it can be computed again from those two alone. The host is told of the
  // id so that packets carrying it can be routed here.
  static int new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* user) {
    auto* me = self(user);
    randombytes_buf(cid->data, cidlen);
    cid->datalen = cidlen;
    if (ngtcp2_crypto_generate_stateless_reset_token(token, me->cfg.reset_secret.data(), me->cfg.reset_secret.size(),
                                                     cid) != 0)
      return NGTCP2_ERR_CALLBACK_FAILURE;
    me->host.cid_added(std::string(reinterpret_cast<const char*>(cid->data), cid->datalen));
    return 0;
  }
  static int remove_cid_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
    self(user)->host.cid_removed(std::string(reinterpret_cast<const char*>(cid->data), cid->datalen));
    return 0;
  }
  // Last check before the connection counts as established. Returning a failure makes the ngtcp2
  // call in progress fail, and local_failure then reports verify_error if it was set.
  static int handshake_completed_cb(ngtcp2_conn*, void* user) {
    auto* me = self(user);
    if (!me->peer_key) return NGTCP2_ERR_CALLBACK_FAILURE;  // the peer proved no key
    if (!me->is_server && me->negotiated_alpn() != me->requested_alpn) {
      me->verify_error = text::protocol_refused(me->requested_alpn);
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    me->handshake_complete = true;
    me->host.wake();
    return 0;
  }
  static int stream_open_cb(ngtcp2_conn*, std::int64_t sid, void* user) {
    auto* me = self(user);
    // A stream already in the map must not be queued for accept a second time.
    if (me->find(sid)) return 0;
    Stream& s = me->add_stream(sid, false);
    s.queued = true;
    (s.bidi ? me->incoming_bi : me->incoming_uni).push_back(sid);
    me->host.wake();
    return 0;
  }
  // Stores arriving bytes without returning flow control credit. pull() gives the credit back as
  // the application reads, so a slow reader holds the peer to the configured windows.
  static int recv_stream_data_cb(ngtcp2_conn* c, std::uint32_t flags, std::int64_t sid, std::uint64_t,
                                 const std::uint8_t* data, std::size_t len, void* user, void*) {
    auto* me = self(user);
    Stream* s = me->find(sid);
    if (!s || s->rx.stopped || s->recv_released || s->rx.reset_by_peer) {
      // Nobody will read this: give the credit back at once.
      ngtcp2_conn_extend_max_stream_offset(c, sid, len);
      ngtcp2_conn_extend_max_offset(c, len);
      return 0;
    }
    if (len) {
      // Packets are gathered into blocks: one allocation per block, not one per packet.
      auto& chunks = s->rx.chunks;
      // The spare capacity decides, so appending never reallocates a block. In a 65536-byte block
      // 54 packets of 1200 bytes fit (64800); the next one finds 736 bytes left and opens a new
      // block.
      if (chunks.empty() || chunks.back().capacity() - chunks.back().size() < len) {
        chunks.emplace_back();
        chunks.back().reserve(std::max(len, kRecvBlock));
      }
      chunks.back().insert(chunks.back().end(), data, data + len);
      s->rx.buffered += len;
    }
    // The end can arrive with the last bytes or alone with len 0, so it is handled outside the
    // data branch.
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rx.fin = true;
    me->host.wake();
    return 0;
  }
  // Frees sent data from the front; ngtcp2 reports acknowledged ranges in stream order without
  // gaps. With chunks of 100 and 50 bytes and front_skip 80, an ack of 40 takes 20 from the first
  // chunk, drops it, and leaves front_skip at 20 in the second. The wake lets a sender waiting for
  // buffer room try again.
  static int acked_cb(ngtcp2_conn*, std::int64_t sid, std::uint64_t, std::uint64_t datalen, void* user, void*) {
    auto* me = self(user);
    Stream* s = me->find(sid);
    if (!s) return 0;
    SendBuf& tx = s->tx;
    std::uint64_t left = datalen;
    while (left > 0 && !tx.chunks.empty()) {
      std::size_t avail = tx.chunks.front().size() - tx.front_skip;
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(avail, left));
      tx.front_skip += take;
      tx.acked += take;
      left -= take;
      if (tx.front_skip == tx.chunks.front().size()) {
        tx.chunks.pop_front();
        tx.front_skip = 0;
      }
    }
    me->host.wake();
    return 0;
  }
  static int stream_close_cb(ngtcp2_conn*, std::uint32_t, std::int64_t sid, std::uint64_t, void* user, void*) {
    auto* me = self(user);
    if (Stream* s = me->find(sid)) {
      // From here ngtcp2 no longer uses the stream's buffers. If the application has let go of
      // both halves, the stream is erased now; otherwise the later release call does it.
      s->transport_closed = true;
      me->maybe_erase(sid);
    }
    me->host.wake();
    return 0;
  }
  static int stream_reset_cb(ngtcp2_conn* c, std::int64_t sid, std::uint64_t, std::uint64_t code, void* user, void*) {
    auto* me = self(user);
    Stream* s = me->find(sid);
    if (!s && !ngtcp2_conn_is_local_stream(c, sid)) {
      // Abandoned before any byte arrived: still offered to accept, which then sees the reset.
      Stream& fresh = me->add_stream(sid, false);
      fresh.queued = true;
      (fresh.bidi ? me->incoming_bi : me->incoming_uni).push_back(sid);
      s = &fresh;
    }
    if (s) {
      // A reset discards what was received but not read, so pull() reports the reset next.
      if (!s->rx.reset_by_peer && !s->rx.end_seen) s->rx.reset_by_peer = code;
      // The dropped bytes still count against the connection window, which other streams share, so
      // their credit is returned. The stream's own window no longer matters.
      if (s->rx.buffered) ngtcp2_conn_extend_max_offset(c, s->rx.buffered);
      s->rx.chunks.clear();
      s->rx.buffered = 0;
      s->rx.front_off = 0;
    }
    me->host.wake();
    return 0;
  }
  // ngtcp2 reports here both that this side stopped reading (our own stop()) and that the
  // peer asked us to stop sending; a stream we stopped ourselves is the first case.
  static int stop_sending_cb(ngtcp2_conn*, std::int64_t sid, std::uint64_t code, void* user, void*) {
    auto* me = self(user);
    Stream* s = me->find(sid);
    if (s && !s->rx.stopped && s->has_send) me->peer_stopped(*s, code);
    me->host.wake();
    return 0;
  }
  // The peer allows more streams. The wake lets a caller retry after open_stream() returned an
  // empty optional.
  static int extend_streams_cb(ngtcp2_conn*, std::uint64_t, void* user) {
    self(user)->host.wake();
    return 0;
  }
  static int extend_stream_data_cb(ngtcp2_conn*, std::int64_t sid, std::uint64_t, void* user, void*) {
    auto* me = self(user);
    // write() passes over a blocked stream until this clears the mark, so without it the stream
    // would not send again.
    if (Stream* s = me->find(sid)) s->tx.blocked = false;
    me->host.wake();
    return 0;
  }

  // The packet protection and TLS steps come from the ngtcp2 crypto helper; connection ids,
  // randomness and stream events are handled by this class. Only the first-packet and Retry
  // callbacks differ between the two sides.
  ngtcp2_callbacks callbacks(bool server) {
    ngtcp2_callbacks cb{};
    if (server) cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = rand_cb;
    cb.get_new_connection_id = new_cid_cb;
    cb.remove_connection_id = remove_cid_cb;
    cb.handshake_completed = handshake_completed_cb;
    cb.stream_open = stream_open_cb;
    cb.recv_stream_data = recv_stream_data_cb;
    cb.acked_stream_data_offset = acked_cb;
    cb.stream_close = stream_close_cb;
    cb.stream_reset = stream_reset_cb;
    cb.stream_stop_sending = stop_sending_cb;
    cb.extend_max_local_streams_bidi = extend_streams_cb;
    cb.extend_max_local_streams_uni = extend_streams_cb;
    cb.extend_max_stream_data = extend_stream_data_cb;
    return cb;
  }

  void settings_and_params(ngtcp2_settings& s, ngtcp2_transport_params& p, std::uint64_t now) {
    ngtcp2_settings_default(&s);
    s.initial_ts = now;
    // BBR v2 sizes the window from the measured rate rather than from losses and RTT growth. With
    // CUBIC a spurious loss in the first round trips, or RTT jitter from scheduling that ends slow
    // start early, left the window at a few hundred KiB for the whole connection, which capped a
    // bulk transfer at window / RTT even on loopback.
    s.cc_algo = NGTCP2_CC_ALGO_BBR2;
    s.max_tx_udp_payload_size = kMaxPacket;
    s.handshake_timeout = cfg.handshake_timeout_ns;
    // The largest windows equal the initial ones below, so automatic tuning cannot grow them and
    // the configured sizes bound how much unread data the peer can make this side hold.
    s.max_window = cfg.connection_window;
    s.max_stream_window = cfg.stream_window;
    ngtcp2_transport_params_default(&p);
    p.initial_max_stream_data_bidi_local = cfg.stream_window;
    p.initial_max_stream_data_bidi_remote = cfg.stream_window;
    p.initial_max_stream_data_uni = cfg.stream_window;
    p.initial_max_data = cfg.connection_window;
    // These are starting allowances. maybe_erase raises them by one for each peer stream it
    // forgets, which keeps the number of live peer streams at or below max_streams.
    p.initial_max_streams_bidi = cfg.max_streams;
    p.initial_max_streams_uni = cfg.max_streams;
    p.max_idle_timeout = cfg.idle_timeout_ns;
    p.active_connection_id_limit = 4;
  }

  // The path only points at the two addresses, so both must outlive its use. That is why read()
  // keeps a local copy of the remote address.
  static ngtcp2_path make_path(SockAddr& local, SockAddr& remote) {
    ngtcp2_path path{};
    path.local.addr = local.get();
    path.local.addrlen = local.len;
    path.remote.addr = remote.get();
    path.remote.addrlen = remote.len;
    return path;
  }
};

namespace {

// Runs during the handshake on both sides. A nonzero return makes GnuTLS fail the handshake, and
// the reason left in verify_error becomes the error shown to the application. A server has no
// expected_key, so it accepts any peer with a well-formed key and records which one it was.
int verify_peer(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  if (!ref) return -1;
  auto* me = static_cast<QuicConn::Impl*>(ref->user_data);
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) {
    me->verify_error = Error{ErrorKind::HandshakeFailed, "The peer did not present a raw public key.", std::nullopt};
    return -1;
  }
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  // The encoding must be exactly 12 + 32 = 44 bytes behind the known prefix. The size is tested
  // before memcmp and before the key is taken from offset 12, so neither reads past the data.
  if (!certs || n != 1 || certs[0].size != 44 || std::memcmp(certs[0].data, kSpkiPrefix, sizeof kSpkiPrefix) != 0) {
    me->verify_error = Error{ErrorKind::HandshakeFailed, "The peer's key is not an Ed25519 key.", std::nullopt};
    return -1;
  }
  auto key = EndpointKey::from_bytes(std::span<const std::uint8_t>(certs[0].data + 12, 32));
  if (me->expected_key && *key != *me->expected_key) {
    me->verify_error = text::wrong_key(*me->expected_key, *key);
    return -1;
  }
  me->peer_key = key;
  return 0;
}

}  // namespace

QuicConn::QuicConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
QuicConn::~QuicConn() = default;

// Extracts the destination connection id a host can use to find the connection. Short header
// packets do not state the id length, so kCidLen is supplied; it must match the length of the ids
// generated here.
std::optional<std::string> QuicConn::packet_dcid(const std::uint8_t* data, std::size_t len) {
  if (len == 0) return std::nullopt;  // ngtcp2 asserts on an empty datagram
  ngtcp2_version_cid vc{};
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
  // This code still leaves the ids filled in, and it is returned for long header packets with a
  // version ngtcp2 does not support.
  if (rv != 0 && rv != NGTCP2_ERR_VERSION_NEGOTIATION) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
}

bool QuicConn::is_initial(const std::uint8_t* data, std::size_t len) {
  if (len == 0) return false;
  ngtcp2_pkt_hd hd{};
  return ngtcp2_accept(&hd, data, len) == 0;
}

// Creates the ngtcp2 connection first, then the TLS session, then joins them. Nothing is sent
// here; the first packet leaves on the next write(). On failure the unique_ptr cleans up whatever
// was already made.
Result<std::unique_ptr<QuicConn>> QuicConn::client(EngineHost& host, const EngineConfig& cfg,
                                                   std::shared_ptr<TlsIdentity> tls, const SockAddr& local,
                                                   const SockAddr& remote, const EndpointKey& expected,
                                                   const std::string& alpn, std::uint64_t now) {
  auto impl = std::make_unique<Impl>(host, cfg);
  impl->tls = std::move(tls);
  impl->local = local;
  impl->remote = remote;
  impl->expected_key = expected;
  impl->requested_alpn = alpn;
  ngtcp2_cid dcid{}, scid{};
  dcid.datalen = kCidLen;
  scid.datalen = kCidLen;
  // The first destination id is a random choice of the client, used until the server names its
  // own. The source id is the one the server will address this side by.
  randombytes_buf(dcid.data, kCidLen);
  randombytes_buf(scid.data, kCidLen);
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  impl->settings_and_params(s, p, now);
  auto cb = impl->callbacks(false);
  ngtcp2_path path = Impl::make_path(impl->local, impl->remote);
  if (ngtcp2_conn_client_new(&impl->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s, &p, nullptr, impl.get()) !=
      0)
    return fail(ErrorKind::Io, "The QUIC connection could not be created.");
  if (!impl->setup_tls(false, {alpn})) return fail(ErrorKind::Io, "The TLS session could not be set up.");
  ngtcp2_conn_set_tls_native_handle(impl->conn, impl->session);
  if (cfg.keep_alive_ns) ngtcp2_conn_set_keep_alive_timeout(impl->conn, cfg.keep_alive_ns);
  // Registered only after every step that can fail, so a failed attempt leaves no id behind at the
  // host.
  host.cid_added(std::string(reinterpret_cast<const char*>(scid.data), scid.datalen));
  return std::unique_ptr<QuicConn>(new QuicConn(std::move(impl)));
}

// Uses the first packet only for its header: ids and version. The packet is not processed here, so
// the caller still has to hand it to read().
Result<std::unique_ptr<QuicConn>> QuicConn::server(EngineHost& host, const EngineConfig& cfg,
                                                   std::shared_ptr<TlsIdentity> tls, const SockAddr& local,
                                                   const SockAddr& remote, const std::vector<std::string>& alpns,
                                                   const std::uint8_t* first, std::size_t len, std::uint64_t now) {
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, first, len) != 0)
    return fail(ErrorKind::HandshakeFailed, "The packet does not open a connection.");
  auto impl = std::make_unique<Impl>(host, cfg);
  impl->is_server = true;
  impl->tls = std::move(tls);
  impl->local = local;
  impl->remote = remote;
  ngtcp2_cid scid{};
  scid.datalen = kCidLen;
  randombytes_buf(scid.data, kCidLen);
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  impl->settings_and_params(s, p, now);
  // QUIC has the server echo the id from the client's first packet, and the client checks it
  // against the one it chose. Without it the handshake fails.
  p.original_dcid = hd.dcid;
  p.stateless_reset_token_present = 1;
  if (ngtcp2_crypto_generate_stateless_reset_token(p.stateless_reset_token, cfg.reset_secret.data(),
                                                   cfg.reset_secret.size(), &scid) != 0)
    return fail(ErrorKind::Io, "The reset token could not be made.");
  auto cb = impl->callbacks(true);
  ngtcp2_path path = Impl::make_path(impl->local, impl->remote);
  if (ngtcp2_conn_server_new(&impl->conn, &hd.scid, &scid, &path, hd.version, &cb, &s, &p, nullptr, impl.get()) != 0)
    return fail(ErrorKind::Io, "The QUIC connection could not be created.");
  if (!impl->setup_tls(true, alpns)) return fail(ErrorKind::Io, "The TLS session could not be set up.");
  ngtcp2_conn_set_tls_native_handle(impl->conn, impl->session);
  if (cfg.keep_alive_ns) ngtcp2_conn_set_keep_alive_timeout(impl->conn, cfg.keep_alive_ns);
  host.cid_added(std::string(reinterpret_cast<const char*>(scid.data), scid.datalen));
  // The client keeps addressing its own first choice until it has seen the server's id, so both
  // must lead to this connection.
  host.cid_added(std::string(reinterpret_cast<const char*>(hd.dcid.data), hd.dcid.datalen));
  return std::unique_ptr<QuicConn>(new QuicConn(std::move(impl)));
}

// Feeds one datagram to ngtcp2, which calls back into the stream and handshake callbacks before it
// returns. There is no send function here, so a failure that calls for a reply is left in
// pending_failure for write().
void QuicConn::read(const SockAddr& remote, const std::uint8_t* data, std::size_t len, std::uint64_t now) {
  Impl& m = *impl_;
  if (m.in_closing) return;
  SockAddr rem = remote;
  ngtcp2_path path = Impl::make_path(m.local, rem);
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(m.conn, &path, &pi, data, len, now);
  if (rv == 0) return;
  // The peer has closed. This side must stay silent from now on, so no close packet is written.
  if (rv == NGTCP2_ERR_DRAINING) {
    m.in_closing = true;
    m.set_end(m.peer_close_error());
    return;
  }
  // ngtcp2 asks to drop the connection without telling the peer.
  if (rv == NGTCP2_ERR_DROP_CONN) {
    m.in_closing = true;
    m.set_end(m.local_failure(rv));
    return;
  }
  // ngtcp2 suggests answering with a Retry packet. None is sent, and the connection state is left
  // alone.
  if (rv == NGTCP2_ERR_RETRY) return;
  // Any other failure ends the connection; write() sends the close.
  m.pending_failure = rv;
}

// Sends what ngtcp2 and the streams have ready until nothing more fits or the packet limit is
// reached. Each turn offers data of one stream, or none, to ngtcp2; finished packets are laid end
// to end in out and passed on in batches.
void QuicConn::write(std::uint64_t now, const SendFn& send) {
  Impl& m = *impl_;
  if (m.in_closing) return;
  if (m.pending_failure) {
    m.fail_locally(m.pending_failure, now, &send);
    return;
  }
  m.out.resize(kMaxPacket * kBatchPackets);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::size_t batch_len = 0, seg = 0, pkts = 0;
  auto flush_batch = [&] {
    // The third argument is the length of the first packet when the batch holds several, and 0 for
    // a single packet.
    if (batch_len) send(m.out.data(), batch_len, pkts > 1 ? seg : 0);
    batch_len = 0;
    seg = 0;
    pkts = 0;
  };
  // Round-robin over streams with something to send.
  auto it = m.streams.begin();
  // A limit on one call so that a fast connection does not keep the caller here. A send quantum of
  // 65536 gives 65536 / 1452 = 45, so 180 + 64 = 244 packets; a quantum below one packet counts as
  // 1.
  std::size_t budget = std::max<std::size_t>(ngtcp2_conn_get_send_quantum(m.conn) / kMaxPacket, 1) * 4;
  for (std::size_t sent_pkts = 0; sent_pkts < budget + 64;) {
    Stream* pick = nullptr;
    {
      // The iterator survives from one turn to the next, so the search starts behind the stream
      // picked last and no busy stream starves the others. At most one full round is made; if
      // nothing is found, the call below still sends acks and other control frames.
      for (std::size_t n = 0; n < m.streams.size(); ++n) {
        if (it == m.streams.end()) it = m.streams.begin();
        Stream& s = it->second;
        ++it;
        if (!s.has_send || s.tx.shut || s.tx.blocked || s.tx.fin_sent) continue;
        bool has_data = s.tx.sent < s.tx.total;
        bool has_fin = s.tx.fin_queued && !s.tx.fin_sent;
        if (!has_data && !has_fin) continue;
        // An exhausted connection window stops data but not a bare end of stream, which takes no
        // credit.
        if (has_data && ngtcp2_conn_get_max_data_left(m.conn) == 0) continue;
        pick = &s;
        break;
      }
    }
    ngtcp2_vec vec[16];
    std::size_t nvec = 0;
    std::int64_t sid = -1;
    // With this flag ngtcp2 may keep a packet open after taking a stream's data, so that frames of
    // several streams share it. A turn without a stream completes the packet.
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (pick) {
      sid = pick->id;
      SendBuf& tx = pick->tx;
      // Locate tx.sent inside the chunks.
      std::uint64_t off = tx.acked;
      std::size_t ci = 0, skip = tx.front_skip;
      // With acked 100, front_skip 20, chunks of 64 and 200 bytes and sent 190, the first chunk
      // covers offsets 100 to 143 and is passed. The second starts at 144, so sending resumes at
      // its byte 46. If everything was sent, ci reaches the end and no data is offered.
      while (ci < tx.chunks.size()) {
        std::size_t avail = tx.chunks[ci].size() - skip;
        if (off + avail > tx.sent) {
          skip += static_cast<std::size_t>(tx.sent - off);
          break;
        }
        off += avail;
        skip = 0;
        ++ci;
      }
      for (; ci < tx.chunks.size() && nvec < 16; ++ci) {
        vec[nvec].base = tx.chunks[ci].data() + skip;
        vec[nvec].len = tx.chunks[ci].size() - skip;
        ++nvec;
        skip = 0;
      }
      // The end may be announced only if the offered pieces reach the last chunk. When the 16
      // entries run out first, it waits for a later turn.
      if (tx.fin_queued && ci == tx.chunks.size()) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    std::uint8_t* dest = m.out.data() + batch_len;
    auto nwrite = ngtcp2_conn_writev_stream(m.conn, &ps.path, &pi, dest, kMaxPacket, &ndatalen, flags, sid,
                                            nvec ? vec : nullptr, nvec, now);
    // ngtcp2 can take data and still return WRITE_MORE, so the count is booked before nwrite is
    // examined. Otherwise the same bytes would be offered twice.
    if (pick && ndatalen >= 0) {
      pick->tx.sent += static_cast<std::uint64_t>(ndatalen);
      // ngtcp2 may accept fewer bytes than offered and then leaves out the end marker, so it
      // counts as sent only when the last byte went too.
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && pick->tx.sent == pick->tx.total) pick->tx.fin_sent = true;
    }
    if (nwrite < 0) {
      // batch_len has not moved, so the next turn passes the same dest and ngtcp2 goes on filling
      // the open packet.
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED && pick) {
        pick->tx.blocked = true;
        continue;
      }
      // Streams with tx.shut are not picked, so the write side was shut inside ngtcp2 and not
      // through reset(). The peer's code is not known at this point.
      if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR && pick) {
        m.peer_stopped(*pick, std::nullopt);
        continue;
      }
      if (nwrite == NGTCP2_ERR_STREAM_NOT_FOUND && pick) {
        pick->tx.shut = true;
        continue;
      }
      // Packets already built go out before the close packet, which uses a buffer of its own.
      flush_batch();
      m.fail_locally(static_cast<int>(nwrite), now, &send);
      return;
    }
    if (nwrite == 0) {
      if (pick) {
        // Nothing could be packed for this stream now (congestion or connection window).
        pick = nullptr;
      }
      break;
    }
    std::size_t n = static_cast<std::size_t>(nwrite);
    ++sent_pkts;
    if (pkts == 0) {
      seg = n;
    }
    batch_len += n;
    ++pkts;
    // A packet shorter than the first ends the batch. The last test ensures that the next turn
    // again has kMaxPacket free bytes at dest.
    if (n < seg || pkts == kBatchPackets || batch_len + kMaxPacket > m.out.size()) flush_batch();
  }
  flush_batch();
  // Tells ngtcp2 when this burst left, which it needs to pace the next one. It belongs after the
  // last packet of the call.
  ngtcp2_conn_update_pkt_tx_time(m.conn, now);
}

std::uint64_t QuicConn::expiry() const { return ngtcp2_conn_get_expiry(impl_->conn); }

// To be called once the time from expiry() has passed. On success the due work, such as a probe or
// a retransmission, still needs a write() to go out. The failures handled below end the connection
// without a close packet.
void QuicConn::handle_expiry(std::uint64_t now) {
  Impl& m = *impl_;
  if (m.in_closing) return;
  int rv = ngtcp2_conn_handle_expiry(m.conn, now);
  if (rv == 0) return;
  m.in_closing = true;
  if (rv == NGTCP2_ERR_IDLE_CLOSE) m.set_end(text::idle_timeout());
  else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT)
    m.set_end({ErrorKind::HandshakeFailed, "The handshake with the peer did not complete in time.", std::nullopt});
  else m.set_end(m.local_failure(rv));
}

void QuicConn::close(std::uint64_t code, std::string_view reason, std::uint64_t now, const SendFn& send) {
  Impl& m = *impl_;
  if (m.in_closing) return;
  // The cut keeps the close frame within one packet. The shortened text is also what the local
  // error reports.
  if (reason.size() > 512) reason = reason.substr(0, 512);
  ngtcp2_connection_close_error cc{};
  ngtcp2_connection_close_error_set_application_error(&cc, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                      reason.size());
  m.write_close(cc, now, send);
  m.in_closing = true;
  m.set_end(text::closed_locally(code, reason));
}

// Repeats the stored packet for a peer that keeps sending because it missed the close. After a
// close by the peer there is none, and nothing is sent.
void QuicConn::resend_close(const SendFn& send) {
  auto& p = impl_->close_packet;
  if (!p.empty()) send(p.data(), p.size(), 0);
}

// Three probe timeouts is the least time QUIC asks an endpoint to keep closing state, so that late
// packets are still recognised.
std::uint64_t QuicConn::closing_period_ns() const { return 3 * ngtcp2_conn_get_pto(impl_->conn); }

const SockAddr& QuicConn::remote() const { return impl_->remote; }
bool QuicConn::handshake_done() const { return impl_->handshake_complete; }
std::string QuicConn::alpn() const { return impl_->negotiated_alpn(); }
std::optional<EndpointKey> QuicConn::remote_key() const { return impl_->peer_key; }
const std::optional<Error>& QuicConn::ended() const { return impl_->end; }
bool QuicConn::closing() const { return impl_->in_closing; }

// Reset or stopped streams do not count, since their data was given up. For the end of a stream it
// is enough that it was handed to ngtcp2; its acknowledgement is not tracked.
bool QuicConn::all_acked() const {
  for (auto& [id, s] : impl_->streams) {
    if (!s.has_send || s.tx.shut) continue;
    if (s.tx.acked < s.tx.total) return false;
    if (s.tx.fin_queued && !s.tx.fin_sent) return false;
  }
  return true;
}

// Three outcomes: an id, an empty optional when the peer's stream limit is reached and a later try
// can succeed, or an error. Opening sends nothing by itself, so the peer learns of the stream from
// its first frame.
Result<std::optional<std::int64_t>> QuicConn::open_stream(bool bidi) {
  Impl& m = *impl_;
  if (m.end) return std::unexpected(*m.end);
  std::int64_t sid = -1;
  int rv =
      bidi ? ngtcp2_conn_open_bidi_stream(m.conn, &sid, nullptr) : ngtcp2_conn_open_uni_stream(m.conn, &sid, nullptr);
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return std::optional<std::int64_t>{};
  if (rv != 0)
    return fail(ErrorKind::StreamLimit, std::string("A stream could not be opened: ") + ngtcp2_strerror(rv) + ".");
  m.add_stream(sid, true);
  return std::optional<std::int64_t>(sid);
}

std::optional<std::int64_t> QuicConn::accept_stream(bool bidi) {
  Impl& m = *impl_;
  auto& q = bidi ? m.incoming_bi : m.incoming_uni;
  while (!q.empty()) {
    std::int64_t sid = q.front();
    q.pop_front();
    if (Stream* s = m.find(sid)) {
      // While queued was set, maybe_erase kept the stream even if the transport had closed it.
      // From here the caller owns both halves and must release them.
      s->queued = false;
      return sid;
    }
  }
  return std::nullopt;
}

namespace {

// The send buffer of a stream that takes more bytes, or why it takes none.
Result<SendBuf*> writable(QuicConn::Impl& m, Stream* s) {
  if (!s) return std::unexpected(m.end ? *m.end : text::already_finished());
  SendBuf& tx = s->tx;
  // peer_stopped sets shut as well, so this must be tested first or the caller would get
  // already_finished instead of the peer's code.
  if (tx.peer_stop) return std::unexpected(text::stopped_by_peer(tx.peer_stop_code));
  if (tx.shut || tx.fin_queued) return std::unexpected(text::already_finished());
  if (m.end) return std::unexpected(*m.end);
  return &tx;
}

}  // namespace

// Copies as much as the send buffer allows and returns that count; 0 means it is full, not failed.
// With a limit of 1000, total 900 and acked 300, 600 bytes are held and at most 400 are taken.
// write() does the sending.
Result<std::size_t> QuicConn::push(std::int64_t sid, std::span<const std::uint8_t> data) {
  Impl& m = *impl_;
  auto open = writable(m, m.find(sid));
  if (!open) return std::unexpected(open.error());
  SendBuf& tx = **open;
  std::uint64_t held = tx.total - tx.acked;
  if (held >= m.cfg.send_buffer) return std::size_t{0};
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), m.cfg.send_buffer - held));
  std::size_t done = 0;
  while (done < n) {
    // For 150000 accepted bytes the pieces are 65536, 65536 and 18928. Small chunks let acked_cb
    // free memory as the data is confirmed.
    std::size_t piece = std::min(kChunk, n - done);
    // Growing a vector can move its bytes, so the tail may be extended only while sent has not
    // passed its first byte, at total less its size.
    if (!tx.chunks.empty() && tx.chunks.back().size() + piece <= kChunk &&
        tx.sent <= tx.total - tx.chunks.back().size()) {
      // Top up a small tail chunk that ngtcp2 has not seen yet.
      auto& back = tx.chunks.back();
      back.insert(back.end(), data.begin() + static_cast<std::ptrdiff_t>(done),
                  data.begin() + static_cast<std::ptrdiff_t>(done + piece));
    } else {
      tx.chunks.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(done),
                             data.begin() + static_cast<std::ptrdiff_t>(done + piece));
    }
    done += piece;
    tx.total += piece;
  }
  return n;
}

// Takes the buffer over without copying or splitting it, and without applying the send_buffer
// limit. If it goes past the limit, push() accepts nothing and send_room() gives 0 until
// acknowledgements bring the held amount down.
Result<void> QuicConn::push_owned(std::int64_t sid, std::vector<std::uint8_t>&& piece) {
  Impl& m = *impl_;
  auto open = writable(m, m.find(sid));
  if (!open) return std::unexpected(open.error());
  SendBuf& tx = **open;
  if (piece.empty()) return {};
  tx.total += piece.size();
  // A new element of the deque: the chunks ngtcp2 may point into stay where they are.
  tx.chunks.push_back(std::move(piece));
  return {};
}

// Uses the same limits as push(), but reports 0 for every state in which writing would fail, so 0
// does not tell a full buffer from a finished stream.
std::uint64_t QuicConn::send_room(std::int64_t sid) const {
  const Impl& m = *impl_;
  auto it = m.streams.find(sid);
  if (it == m.streams.end() || m.end) return 0;
  const SendBuf& tx = it->second.tx;
  if (tx.peer_stop || tx.shut || tx.fin_queued) return 0;
  const std::uint64_t held = tx.total - tx.acked;
  return held >= m.cfg.send_buffer ? 0 : m.cfg.send_buffer - held;
}

// Only marks the end; bytes already queued still go first, because write() attaches the end marker
// to the last of them. After this push() is refused, and a second call reports already_finished.
Result<void> QuicConn::finish(std::int64_t sid) {
  Impl& m = *impl_;
  Stream* s = m.find(sid);
  if (!s) return std::unexpected(m.end ? *m.end : text::already_finished());
  if (s->tx.peer_stop) return std::unexpected(text::stopped_by_peer(s->tx.peer_stop_code));
  if (s->tx.shut || s->tx.fin_queued) return std::unexpected(text::already_finished());
  if (m.end) return std::unexpected(*m.end);
  s->tx.fin_queued = true;
  return {};
}

void QuicConn::reset(std::int64_t sid, std::uint64_t code) {
  Impl& m = *impl_;
  Stream* s = m.find(sid);
  // Once the end of the stream is with ngtcp2, nothing is left to abandon, and the data must stay
  // available for retransmission.
  if (!s || s->tx.shut || s->tx.fin_sent) return;
  s->tx.shut = true;
  s->tx.give_up_unacked();
  if (!m.end) ngtcp2_conn_shutdown_stream_write(m.conn, sid, code);
}

// Returns a byte count, 0 at the end of the stream, or an empty optional when there is nothing
// yet. Buffered bytes are handed out before the end or a lost connection is reported, so data that
// arrived in time is not lost.
Result<std::optional<std::size_t>> QuicConn::pull(std::int64_t sid, std::span<std::uint8_t> out) {
  Impl& m = *impl_;
  Stream* s = m.find(sid);
  if (!s) return std::unexpected(m.end ? *m.end : text::stopped_locally());
  RecvBuf& rx = s->rx;
  if (rx.stopped) return std::unexpected(text::stopped_locally());
  if (rx.buffered && !out.empty()) {
    std::size_t got = 0;
    while (got < out.size() && !rx.chunks.empty()) {
      auto& c = rx.chunks.front();
      std::size_t take = std::min(out.size() - got, c.size() - rx.front_off);
      std::memcpy(out.data() + got, c.data() + rx.front_off, take);
      got += take;
      rx.front_off += take;
      if (rx.front_off == c.size()) {
        // The last block is kept for the next packets: a reader that keeps up would otherwise
        // free and allocate a block for every few packets.
        rx.front_off = 0;
        if (rx.chunks.size() > 1) {
          rx.chunks.pop_front();
        } else {
          c.clear();
          break;
        }
      }
    }
    rx.buffered -= got;
    // Returning credit only for bytes really taken lets the peer send exactly that much more, on
    // the stream and on the connection.
    if (!m.end) {
      ngtcp2_conn_extend_max_stream_offset(m.conn, sid, got);
      ngtcp2_conn_extend_max_offset(m.conn, got);
    }
    return std::optional<std::size_t>(got);
  }
  if (rx.reset_by_peer) return std::unexpected(text::reset_by_peer(*rx.reset_by_peer));
  if (rx.fin) {
    rx.end_seen = true;
    return std::optional<std::size_t>(0);
  }
  if (out.empty()) return std::optional<std::size_t>(0);
  if (m.end) return std::unexpected(*m.end);
  return std::optional<std::size_t>{};
}

// Discards unread data and refuses the rest. Nothing happens if the application has already seen
// the end.
void QuicConn::stop(std::int64_t sid, std::uint64_t code) {
  Impl& m = *impl_;
  Stream* s = m.find(sid);
  if (!s || s->rx.stopped || s->rx.end_seen) return;
  s->rx.stopped = true;
  // Unread bytes would otherwise hold connection credit for good, since pull() will not return it
  // any more.
  if (s->rx.buffered && !m.end) ngtcp2_conn_extend_max_offset(m.conn, s->rx.buffered);
  s->rx.chunks.clear();
  s->rx.buffered = 0;
  s->rx.front_off = 0;
  // If the end has already arrived, there is nothing left to ask the peer to stop.
  if (!m.end && !s->rx.fin) ngtcp2_conn_shutdown_stream_read(m.conn, sid, code);
}

// The application lets go of the sending half. Without an earlier finish() or reset() this counts
// as a finish, so queued data is still delivered; the stream stays in the map until ngtcp2 closes
// it.
void QuicConn::release_send(std::int64_t sid) {
  Impl& m = *impl_;
  Stream* s = m.find(sid);
  if (!s) return;
  if (!s->tx.shut && !s->tx.fin_queued) s->tx.fin_queued = true;
  s->send_released = true;
  // After the connection has ended, no close callback will come for the stream, so it is treated
  // as closed here to let maybe_erase remove it.
  if (m.end) s->transport_closed = true;
  m.maybe_erase(sid);
}

void QuicConn::release_recv(std::int64_t sid) {
  Impl& m = *impl_;
  Stream* s = m.find(sid);
  if (!s) return;
  // Stopping first returns the credit of unread data and tells the peer to quit. It does nothing
  // if the stream was read to its end or stopped before.
  stop(sid, 0);
  s->recv_released = true;
  if (m.end) s->transport_closed = true;
  m.maybe_erase(sid);
}

}  // namespace vorn::peernet::detail

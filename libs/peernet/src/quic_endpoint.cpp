// The QUIC endpoint: one UDP socket, the connections routed by connection id, and the
// asio side of every operation. The protocol work is the engine's (quic_engine.cpp).

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include <asio/defer.hpp>
#include <asio/detached.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>

#include "async_util.hpp"
#include "peernet/quic.hpp"
#include "quic_engine.hpp"
#include "stream_text.hpp"

#ifndef UDP_SEGMENT
// Fallbacks for system headers that predate UDP segmentation offload. A kernel without it is
// handled at run time: send_to() falls back to single datagrams, and the receive option is set
// without checking the result.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace vorn::peernet {

using namespace detail;

namespace {

// A declaration is enough here because ConnCore holds the endpoint by weak pointer; its members
// that look inside the endpoint are defined after EpCore.
struct EpCore;

// Bytes written to a stream on the writer's own thread, before they reach the connection's
// strand. A write that fits the room the strand last measured is copied here and returns at once;
// one drain on the strand then hands everything staged meanwhile to the connection and sends it,
// so frames written one after another leave in shared packets and one system call, rather than a
// trip to the strand, a flush and a datagram each. A write that does not fit, and every write once
// the stream took no more, goes through the strand and waits there as before.
struct Outbox {
  std::mutex mu;
  std::deque<std::vector<std::uint8_t>> pieces;  // under mu
  std::uint64_t staged = 0;                      // bytes in pieces, under mu
  // Bytes that may still be staged: what the connection's buffer took at the last measure, less
  // what was staged since. Under mu.
  std::uint64_t room = 0;
  bool posted = false;  // a drain is on its way to the strand, under mu

  static constexpr std::size_t kPiece = 64 * 1024;

  // Stages all parts or none.
  bool stage(std::initializer_list<std::span<const std::uint8_t>> parts, bool& post) {
    std::size_t n = 0;
    for (auto p : parts) n += p.size();
    std::lock_guard lk(mu);
    // The sum of all parts is compared, so parts of 4 and 200 bytes against a room of 100 are
    // refused together. The room starts at zero, which sends a stream's first write to the strand,
    // where drain_outbox() measures it. Empty writes go there too.
    if (n == 0 || n > room) return false;
    // In pieces of the size the connection keeps, so that large writes reuse the allocator's
    // blocks instead of mapping fresh pages for every write.
    for (auto p : parts) {
      while (!p.empty()) {
        // Grown as it fills: a piece of a few small frames holds no more than they need while
        // the connection keeps it until the peer acknowledges it.
        if (pieces.empty() || pieces.back().size() == kPiece) pieces.emplace_back();
        auto& back = pieces.back();
        // Fills the last piece before a new one is started: with 65,000 bytes in it, a write of
        // 1,000 puts 536 there and the other 464 into the next piece. The byte order is the write
        // order.
        const std::size_t take = std::min(p.size(), kPiece - back.size());
        back.insert(back.end(), p.begin(), p.begin() + static_cast<std::ptrdiff_t>(take));
        p = p.subspan(take);
      }
    }
    // Both counters move together under the lock. drain_outbox() later takes the staged bytes off
    // the newly measured room, so a byte missing from either one would let writers stage more than
    // the connection accepts.
    room -= n;
    staged += n;
    // Tells the caller to post a drain only if none is on its way. The flag is set under the same
    // lock as the bytes, so two writers cannot both post, and bytes staged before the pending
    // drain swaps the deque leave with it.
    post = !posted;
    posted = true;
    return true;
  }
  // The stream takes no more: every later write goes to the strand, which reports why.
  void shut() {
    // Bytes still staged are dropped, not delivered. With no room left, stage() refuses, and the
    // caller falls through to the strand.
    std::lock_guard lk(mu);
    pieces.clear();
    staged = 0;
    room = 0;
  }
};

SockAddr to_sockaddr(const asio::ip::udp::endpoint& ep) {
  SockAddr a;
  // Copies only the bytes the address family uses, and the length travels along because sendto()
  // and sendmsg() need the exact one.
  std::memcpy(&a.storage, ep.data(), ep.size());
  a.len = static_cast<socklen_t>(ep.size());
  return a;
}

// The state of one connection and the engine's way back to it. It runs on the endpoint's own
// strand, shared by every connection, so its fields need no lock except end_copy, which other
// threads read. The endpoint's conns set, the public handles and the streams own it; it refers to
// the endpoint weakly, which avoids a cycle.
struct ConnCore final : EngineHost, std::enable_shared_from_this<ConnCore> {
  ConnCore(std::shared_ptr<EpCore> e, const Strand& s, bool server)
      : ep(e), strand(s), timer(s), signal(s), is_server(server) {}

  std::weak_ptr<EpCore> ep;
  Strand strand;
  // Empty until QuicConn::server() or client() has returned. Those calls already receive this
  // object as their host, so callbacks that use q have to test it first.
  std::unique_ptr<QuicConn> q;
  asio::steady_timer timer;
  Signal signal;
  // Set by dial() so that any of several parallel attempts wakes one waiter. The Signal lives in
  // dial()'s coroutine frame, not here.
  Signal* dial_signal = nullptr;
  // The ids this connection has registered with the endpoint, kept so that remove() can take
  // exactly those out of the routing map.
  std::vector<std::string> cids;
  bool is_server;
  bool queued = false;     // handed to accept()
  bool lingering = false;  // the application let go; close once the data is delivered
  std::uint64_t linger_deadline = 0;
  bool removed = false;
  bool closing_timer = false;
  std::uint64_t armed_at = UINT64_MAX;  // when the timer fires; UINT64_MAX: not armed
  bool flush_scheduled = false;
  mutable std::mutex end_mu;
  std::optional<Error> end_copy;                           // for close_reason() from any thread
  // Weak, because the QSend and its posted work own the outbox. An entry goes when the handler
  // posted by the QSend destructor runs. The map itself is touched only on the strand.
  std::map<std::int64_t, std::weak_ptr<Outbox>> outboxes;  // of the open send halves

  void cid_added(const std::string& cid) override;
  void cid_removed(const std::string& cid) override;
  void wake() override {
    signal.notify();
    if (dial_signal) dial_signal->notify();
    // The first time the engine reports an end, it is copied for close_reason() and every outbox
    // is shut, so that later writes reach the strand and get the error. Later calls keep the first
    // error and only notify the waiters.
    if (q && q->ended()) {
      bool first = false;
      {
        std::lock_guard lk(end_mu);
        if (!end_copy) {
          end_copy = q->ended();
          first = true;
        }
      }
      if (first)
        for (auto& [sid, box] : outboxes)
          if (auto b = box.lock()) b->shut();
    }
  }
  void send_ended(std::int64_t sid) override {
    auto it = outboxes.find(sid);
    if (it == outboxes.end()) return;
    if (auto b = it->second.lock()) b->shut();
  }
  void send(const std::uint8_t* data, std::size_t len, std::size_t seg);
  void flush();
  void schedule_flush() {
    // Several calls before the posted handler runs share one flush, so their data can leave in
    // common packets. The handler clears the flag before flushing, which lets a request made
    // during that flush post another.
    if (flush_scheduled || removed) return;
    flush_scheduled = true;
    asio::post(strand, [self = shared_from_this()] {
      self->flush_scheduled = false;
      self->flush();
    });
  }
  void arm_timer(std::uint64_t at_ns);
  void close_now(std::uint64_t code, std::string_view reason) {
    // The first close wins: a later code or reason is ignored. This test also ends the recursion
    // with flush(), which calls close_now() when a linger is over and is called by it below to
    // start the closing period.
    if (!q || q->closing()) return;
    q->close(code, reason, engine_now(), [this](auto d, auto l, auto s) { send(d, l, s); });
    wake();
    flush();
  }
  void start_linger(std::uint64_t grace_ns) {
    if (removed || !q || q->closing()) return;
    lingering = true;
    // The connection closes at the deadline at the latest. flush() checks at once, and again after
    // each packet batch or timer, whether everything was acknowledged, and closes early if so.
    linger_deadline = engine_now() + grace_ns;
    flush();
  }
  void remove();
};

// What the endpoint's handle, its connections and its receive loop share. Everything runs on one
// strand, so routing, the backlog and socket writes need no lock. Coroutines and posted handlers
// hold a shared pointer, which keeps it alive after the public handle is gone.
struct EpCore : std::enable_shared_from_this<EpCore> {
  EpCore(const Strand& s) : strand(s), socket(s), signal(s), drain_timer(s) {}
  Strand strand;
  asio::ip::udp::socket socket;
  asio::ip::udp::endpoint local_ep;
  SockAddr local;
  EndpointKey key;
  std::vector<std::string> protocols;
  QuicConfig config;
  EngineConfig engine;
  std::shared_ptr<TlsIdentity> tls;
  std::shared_ptr<AddressLookup> lookup;
  // Routes packets to connections. One connection may have several ids, and the entries are weak,
  // so that routing alone does not keep a connection alive.
  std::unordered_map<std::string, std::weak_ptr<ConnCore>> cids;
  // The owning references. They keep a connection alive while it lingers or sits out its closing
  // period after the application dropped its handles; remove() and abort_all() let go of them.
  std::set<std::shared_ptr<ConnCore>> conns;
  std::deque<std::shared_ptr<ConnCore>> backlog;
  Signal signal;  // accept waiters
  asio::steady_timer drain_timer;
  bool closed = false;
  bool gso = true;
  // Shared by all reads, so each datagram has to be handled before the next recvmsg() overwrites
  // it. It is large enough for a full offloaded read of many datagrams.
  std::vector<std::uint8_t> rbuf = std::vector<std::uint8_t>(65536);

  void send_to(const SockAddr& to, const std::uint8_t* data, std::size_t len, std::size_t seg) {
    if (!socket.is_open()) return;
    int fd = socket.native_handle();
    // Sends a run of equal datagrams with one system call: 3,000 bytes with a seg of 1,200 leave
    // as 1,200, 1,200 and 600. The size travels in a control message, and the kernel does the
    // cutting.
    if (seg && gso && len > seg) {
      msghdr msg{};
      iovec iov{const_cast<std::uint8_t*>(data), len};
      msg.msg_name = const_cast<sockaddr*>(to.get());
      msg.msg_namelen = to.len;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(std::uint16_t))]{};
      msg.msg_control = ctrl;
      msg.msg_controllen = sizeof ctrl;
      cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      std::uint16_t s16 = static_cast<std::uint16_t>(seg);
      std::memcpy(CMSG_DATA(cm), &s16, sizeof s16);
      ssize_t n;
      do n = ::sendmsg(fd, &msg, 0);
      while (n < 0 && errno == EINTR);
      // A full socket buffer drops the whole batch, which QUIC treats like packets lost on the way
      // and recovers from. Other errors turn offload off for the whole endpoint, and the same
      // bytes go through the loop below.
      if (n >= 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return;
      gso = false;  // no segmentation offload here: send the pieces one by one
    }
    // Without a segment size, or with less than one segment, everything is one datagram. It also
    // keeps the step of the loop above zero when there is data.
    if (seg == 0 || len <= seg) seg = len;
    for (std::size_t off = 0; off < len; off += seg) {
      std::size_t l = std::min(seg, len - off);
      ssize_t n;
      // The result is not looked at beyond EINTR: a datagram the kernel refuses counts as lost,
      // and the protocol's retransmission covers it.
      do n = ::sendto(fd, data + off, l, 0, to.get(), to.len);
      while (n < 0 && errno == EINTR);
    }
  }

  asio::awaitable<void> receive_loop();
  void handle_packet(const SockAddr& from, const std::uint8_t* data, std::size_t len, std::uint64_t now,
                     std::vector<std::shared_ptr<ConnCore>>& touched);
  void abort_all();
};

void ConnCore::cid_added(const std::string& cid) {
  cids.push_back(cid);
  if (auto e = ep.lock()) e->cids[cid] = weak_from_this();
}

void ConnCore::cid_removed(const std::string& cid) {
  std::erase(cids, cid);
  if (auto e = ep.lock()) {
    auto it = e->cids.find(cid);
    // Erases the entry only while it still leads to this connection, since cid_added() overwrites
    // and another connection may have taken the same id since.
    if (it != e->cids.end() && it->second.lock().get() == this) e->cids.erase(it);
  }
}

void ConnCore::send(const std::uint8_t* data, std::size_t len, std::size_t seg) {
  if (auto e = ep.lock()) e->send_to(q->remote(), data, len, seg);
}

void ConnCore::remove() {
  if (removed) return;
  // Set before anything else, so that flushes, timers and repeated calls triggered by the rest of
  // this method return early.
  removed = true;
  timer.cancel();
  auto e = ep.lock();
  if (e) {
    for (auto& cid : cids) {
      auto it = e->cids.find(cid);
      if (it != e->cids.end() && it->second.lock().get() == this) e->cids.erase(it);
    }
  }
  cids.clear();
  for (auto& [sid, box] : outboxes)
    if (auto b = box.lock()) b->shut();
  wake();
  // Comes last because the set may hold the last reference besides those of the callers; nothing
  // after it touches this object.
  if (e) e->conns.erase(shared_from_this());
}

void ConnCore::flush() {
  // Moves the connection on after any event: it lets the engine write what it may send, wakes
  // waiters if the connection ended, and arms the timer for the next deadline. It is the step
  // after packets were read, data was staged or a timer fired.
  if (removed || !q) return;
  auto now = engine_now();
  if (!q->closing()) {
    if (lingering && (q->all_acked() || now >= linger_deadline)) {
      close_now(0, "connection dropped");
      return;
    }
    q->write(now, [this](auto d, auto l, auto s) { send(d, l, s); });
  }
  if (q->ended()) wake();
  if (q->closing()) {
    if (!closing_timer) {
      // Entered once, when the connection starts closing. It stays routed for the closing period,
      // so that handle_packet() can answer late packets with the close again; the timer's handler
      // then removes it.
      closing_timer = true;
      // Forgets the protocol timer. Otherwise arm_timer() would keep an earlier wake-up, and its
      // handler, finding the connection closing, would remove it before the period is over.
      armed_at = UINT64_MAX;
      arm_timer(now + q->closing_period_ns());
    }
    return;
  }
  std::uint64_t at = q->expiry();
  if (lingering) at = std::min(at, linger_deadline);
  arm_timer(at);
}

void ConnCore::arm_timer(std::uint64_t at_ns) {
  if (removed) return;
  // Re-arming costs a system call: keep an earlier wake-up (an early one is harmless).
  if (armed_at != UINT64_MAX && armed_at <= at_ns) return;
  armed_at = at_ns;
  auto now = engine_now();
  auto delay = at_ns > now ? std::chrono::nanoseconds(at_ns - now) : std::chrono::nanoseconds(0);
  // An engine without a deadline gives UINT64_MAX, which does not fit the signed nanosecond count,
  // so a day stands in. Since armed_at then also reads as not armed, the next call replaces this
  // wait freely.
  if (at_ns == UINT64_MAX) delay = std::chrono::hours(24);
  timer.expires_after(delay);
  // Holds the connection weakly, so a pending wait does not prolong its life.
  timer.async_wait([w = weak_from_this(), at_ns](std::error_code ec) {
    auto self = w.lock();
    if (!self) return;
    // Re-arming cancels the old wait, whose handler runs after the new time was stored. The
    // comparison keeps it from wiping the mark of the newer wait.
    if (self->armed_at == at_ns) self->armed_at = UINT64_MAX;
    if (ec || self->removed) return;
    if (self->q->closing()) {
      self->remove();
      return;
    }
    self->q->handle_expiry(engine_now());
    self->flush();
  });
}

asio::awaitable<void> EpCore::receive_loop() {
  // Keeps the endpoint's state alive for as long as the loop runs. abort_all() ends the loop by
  // closing the socket, which completes the wait with an error.
  auto keep = shared_from_this();
  std::vector<std::shared_ptr<ConnCore>> touched;
  for (;;) {
    std::error_code ec;
    co_await socket.async_wait(asio::ip::udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || closed || !socket.is_open()) break;
    int fd = socket.native_handle();
    auto now = engine_now();
    // A bound on reads per wake-up, so that a busy socket lets timers and writers on the strand
    // have their turn. What is left makes the next wait complete at once.
    for (int i = 0; i < 64; ++i) {
      SockAddr from;
      iovec iov{rbuf.data(), rbuf.size()};
      alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(int))]{};
      msghdr msg{};
      msg.msg_name = from.get();
      msg.msg_namelen = sizeof from.storage;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = ctrl;
      msg.msg_controllen = sizeof ctrl;
      ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
      if (n < 0) break;
      from.len = msg.msg_namelen;
      // A read of 2,900 bytes marked with a size of 1,200 is handled as datagrams of 1,200, 1,200
      // and 500. Without the mark, seg stays the full length and the loop below runs once.
      std::size_t len = static_cast<std::size_t>(n), seg = len;
      // With receive offload one read may carry several datagrams of `seg` bytes each.
      for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm))
        if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
          int v = 0;
          std::memcpy(&v, CMSG_DATA(cm), sizeof v);
          if (v > 0) seg = static_cast<std::size_t>(v);
        }
      if (len == 0) continue;
      for (std::size_t off = 0; off < len; off += seg)
        handle_packet(from, rbuf.data() + off, std::min(seg, len - off), now, touched);
    }
    // Each connection is flushed once per batch, not once per packet, so its replies to many
    // packets can share datagrams.
    for (auto& c : touched) c->flush();
    touched.clear();
  }
}

void EpCore::handle_packet(const SockAddr& from, const std::uint8_t* data, std::size_t len, std::uint64_t now,
                           std::vector<std::shared_ptr<ConnCore>>& touched) {
  // Routes one datagram by its destination id. A known id goes to its connection, an unknown one
  // can open a server connection if it is an Initial packet, and the rest are dropped silently.
  auto dcid = QuicConn::packet_dcid(data, len);
  if (!dcid) return;
  auto it = cids.find(*dcid);
  std::shared_ptr<ConnCore> c = it == cids.end() ? nullptr : it->second.lock();
  if (c) {
    if (c->removed) return;
    // Answers the sender with the close once more and stops there: the connection is not added to
    // touched, since its only remaining work is the closing timer.
    if (c->q->closing()) {
      c->q->resend_close([&](auto d, auto l, auto s) { send_to(from, d, l, s); });
      return;
    }
    c->q->read(from, data, len, now);
  } else {
    // The limits are checked before anything is allocated. Connections in their closing period
    // still count against max_connections, because they stay in conns until removed.
    if (closed || conns.size() >= config.max_connections || !QuicConn::is_initial(data, len)) return;
    c = std::make_shared<ConnCore>(shared_from_this(), strand, true);
    auto r = QuicConn::server(*c, engine, tls, local, from, protocols, data, len, now);
    if (!r) {
      c->removed = true;
      // The engine can register ids through cid_added() before it fails, so they are taken out
      // again here. The connection was not yet in conns and goes away with the local pointer.
      for (auto& cid : c->cids) cids.erase(cid);
      return;
    }
    c->q = std::move(*r);
    conns.insert(c);
    c->q->read(from, data, len, now);
  }
  // The protocol may become known only after several packets, so this is tested after each one;
  // queued makes sure that a connection is offered once. Dialled connections are left out.
  if (c->is_server && !c->queued && !c->q->ended() && !c->q->alpn().empty()) {
    // The protocol is known: the attempt can be offered to accept().
    c->queued = true;
    // With accept_backlog attempts already waiting, the new one is closed instead of pushing out
    // an older one. It still lands in touched below, where another flush does no harm.
    if (backlog.size() >= config.accept_backlog) {
      c->close_now(0, "too many connection attempts are waiting");
    } else {
      backlog.push_back(c);
      signal.notify();
    }
  }
  if (std::find(touched.begin(), touched.end(), c) == touched.end()) touched.push_back(c);
}

void EpCore::abort_all() {
  // Works on a copy, because remove() erases from conns while this iterates. No close packets are
  // sent from here: callers run close_now() first, while the socket is still open, and set closed,
  // which the woken accept() calls then find.
  auto all = conns;
  for (auto& c : all) c->remove();
  conns.clear();
  cids.clear();
  backlog.clear();
  std::error_code ec;
  socket.close(ec);
  signal.notify();
}

// ---- public handles ----

class QConnection;

// On the connection's strand: puts all of `data` into the stream's send buffer, waiting while it
// is full.
asio::awaitable<Result<void>> push_whole(const std::shared_ptr<ConnCore>& c, std::int64_t sid,
                                         std::span<const std::uint8_t> data) {
  for (;;) {
    // A push may take part of the data, and zero means the buffer is full. With 100 KB to write
    // and 60 KB free, the first turn takes 60, the second none, and the rest waits for a signal.
    // The caller's bytes must stay valid until this completes.
    auto n = c->q->push(sid, data);
    if (!n) co_return std::unexpected(n.error());
    if (*n) {
      data = data.subspan(*n);
      c->schedule_flush();
    }
    if (data.empty()) co_return Result<void>{};
    if (*n) continue;
    // Asked only when there is nothing to do but wait. Part of the data may have been taken by
    // then, so a cancelled write is not undone.
    if (co_await cancel_requested()) co_return std::unexpected(text::cancelled());
    co_await c->signal.wait();
  }
}

// On the connection's strand: hands what was staged to the connection, in order, and measures
// the room again. false: the stream took none of it (its error shows at the next write).
bool drain_outbox(ConnCore& c, std::int64_t sid, Outbox& box) {
  std::deque<std::vector<std::uint8_t>> pieces;
  {
    std::lock_guard lk(box.mu);
    // Swapped out under the lock and pushed without it, so the writer can go on staging meanwhile.
    // Clearing posted here makes its next write post a new drain.
    pieces.swap(box.pieces);
    box.staged = 0;
    box.posted = false;
  }
  bool ok = true;
  for (auto& p : pieces) {
    if (!c.q->push_owned(sid, std::move(p))) {
      // A refused piece ends the drain, and the pieces behind it are dropped too; sending them
      // would leave a gap in the stream.
      ok = false;
      break;
    }
  }
  const std::uint64_t free = c.q->send_room(sid);
  std::lock_guard lk(box.mu);
  // What the writer staged while this ran was counted against the old room.
  box.room = free > box.staged ? free - box.staged : 0;
  return ok;
}

class QSend final : public SendStream {
 public:
  QSend(std::shared_ptr<Connection> h, std::shared_ptr<ConnCore> c, std::int64_t sid)
      : handle_(std::move(h)), core_(std::move(c)), sid_(sid), box_(std::make_shared<Outbox>()) {
    core_->outboxes[sid_] = box_;  // made on the strand
  }
  ~QSend() override {
    // The object is going, so the handler owns all it needs. Staged bytes are handed over before
    // release_send(), or an accepted write would be lost. Drains posted earlier run first, as the
    // strand keeps the order.
    asio::post(core_->strand, [c = core_, sid = sid_, box = box_] {
      drain_outbox(*c, sid, *box);
      c->outboxes.erase(sid);
      c->q->release_send(sid);
      c->schedule_flush();
    });
  }
  std::uint64_t id() const override { return static_cast<std::uint64_t>(sid_); }
  asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> data) override {
    // This is no coroutine itself: the bytes are staged when the method is called, not when the
    // result is awaited. On the strand path only the span is kept, so the caller's buffer has to
    // outlive the wait.
    if (staged({data})) return ready(Result<void>{});
    return on_strand(core_->strand, [c = core_, sid = sid_, box = box_, data]() -> asio::awaitable<Result<void>> {
      co_await no_throw_on_cancel();
      // What was staged earlier must enter the stream before this data, or the bytes would arrive
      // out of order. The second drain measures the room again, so that the next write can be
      // staged.
      drain_outbox(*c, sid, *box);
      auto r = co_await push_whole(c, sid, data);
      drain_outbox(*c, sid, *box);
      co_return r;
    });
  }
  // Both parts in one trip to the connection's strand, or none.
  asio::awaitable<std::expected<void, PartError>> write_all_parts(std::span<const std::uint8_t> first,
                                                                  std::span<const std::uint8_t> second) override {
    if (staged({first, second})) return ready(std::expected<void, PartError>{});
    return on_strand(
        core_->strand,
        [c = core_, sid = sid_, box = box_, first, second]() -> asio::awaitable<std::expected<void, PartError>> {
          co_await no_throw_on_cancel();
          drain_outbox(*c, sid, *box);
          std::expected<void, PartError> r{};
          // The index in PartError says which part failed. Index 1 means that the first part was
          // taken whole by the stream.
          if (auto a = co_await push_whole(c, sid, first); !a) r = std::unexpected(PartError{0, std::move(a.error())});
          else if (auto b = co_await push_whole(c, sid, second); !b)
            r = std::unexpected(PartError{1, std::move(b.error())});
          drain_outbox(*c, sid, *box);
          co_return r;
        });
  }
  asio::awaitable<Result<void>> finish() override {
    return on_strand(core_->strand, [c = core_, sid = sid_, box = box_]() -> asio::awaitable<Result<void>> {
      // Staged bytes go in before the end of the stream is marked; afterwards there would be no
      // place for them.
      drain_outbox(*c, sid, *box);
      auto r = c->q->finish(sid);
      c->schedule_flush();
      co_return r;
    });
  }
  void reset(std::uint64_t code) override {
    // Done at once on the caller's thread, so that bytes still staged are discarded instead of
    // being sent ahead of the reset.
    box_->shut();
    asio::post(core_->strand, [c = core_, sid = sid_, code] {
      c->q->reset(sid, code);
      c->schedule_flush();
    });
  }

 private:
  // Stages the parts when they fit; the first write of a batch sends a drain to the strand.
  bool staged(std::initializer_list<std::span<const std::uint8_t>> parts) {
    bool post = false;
    if (!box_->stage(parts, post)) return false;
    if (post) {
      asio::post(core_->strand, [c = core_, sid = sid_, box = box_] {
        if (c->removed) return;
        drain_outbox(*c, sid, *box);
        // Flushes directly rather than scheduling it: this already runs as its own handler on the
        // strand, and everything staged up to now has been collected.
        c->flush();
      });
    }
    return true;
  }
  // A staged write still gives way once, as the trip to the strand did: a writer that never waits
  // must not keep its thread from the packets that tell it the stream has ended. A deferred
  // resumption stays on this thread and wakes no other.
  template <class T>
  static asio::awaitable<T> ready(T value) {
    co_await no_throw_on_cancel();
    co_await asio::defer(asio::use_awaitable);
    co_return value;
  }

  // Keeps the QConnection alive while a stream exists, so its destructor, which starts the linger,
  // waits for the last stream. The destructor above posts its work before this member is released,
  // so the stream's handler comes ahead of the linger.
  std::shared_ptr<Connection> handle_;
  std::shared_ptr<ConnCore> core_;
  std::int64_t sid_;
  std::shared_ptr<Outbox> box_;
};

asio::awaitable<Result<std::size_t>> pull_some(std::shared_ptr<ConnCore> c, std::int64_t sid,
                                               std::span<std::uint8_t> buf) {
  co_await no_throw_on_cancel();
  for (;;) {
    // The engine answers with an error, with nothing yet, or with a count. Nothing yet means
    // waiting for the next signal and trying again, while a count of zero is how the callers
    // recognise the end of the stream.
    auto r = c->q->pull(sid, buf);
    if (!r) co_return std::unexpected(r.error());
    if (*r) {
      // Reading frees receive window, and the flush gives the engine a chance to tell the peer.
      if (**r) c->schedule_flush();
      co_return **r;
    }
    if (co_await cancel_requested()) co_return std::unexpected(text::cancelled());
    co_await c->signal.wait();
  }
}

class QRecv final : public RecvStream {
 public:
  QRecv(std::shared_ptr<Connection> h, std::shared_ptr<ConnCore> c, std::int64_t sid)
      : handle_(std::move(h)), core_(std::move(c)), sid_(sid) {}
  ~QRecv() override {
    asio::post(core_->strand, [c = core_, sid = sid_] {
      c->q->release_recv(sid);
      c->schedule_flush();
    });
  }
  std::uint64_t id() const override { return static_cast<std::uint64_t>(sid_); }
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    return on_strand(core_->strand, [c = core_, sid = sid_, buffer] { return pull_some(c, sid, buffer); });
  }
  asio::awaitable<Result<void>> read_exact(std::span<std::uint8_t> buffer) override {
    return on_strand(core_->strand, [c = core_, sid = sid_, buffer]() -> asio::awaitable<Result<void>> {
      std::size_t got = 0;
      // An empty buffer succeeds without touching the stream. If the stream ends early, the error
      // carries how many bytes came and how many were wanted.
      while (got < buffer.size()) {
        auto n = co_await pull_some(c, sid, buffer.subspan(got));
        if (!n) co_return std::unexpected(n.error());
        if (*n == 0) co_return std::unexpected(text::ended_early(got, buffer.size()));
        got += *n;
      }
      co_return Result<void>{};
    });
  }
  asio::awaitable<Result<std::vector<std::uint8_t>>> read_to_end(std::size_t limit) override {
    return on_strand(core_->strand,
                     [c = core_, sid = sid_, limit]() -> asio::awaitable<Result<std::vector<std::uint8_t>>> {
                       std::vector<std::uint8_t> out;
                       std::vector<std::uint8_t> chunk(64 * 1024);
                       for (;;) {
                         auto n = co_await pull_some(c, sid, chunk);
                         if (!n) co_return std::unexpected(n.error());
                         if (*n == 0) co_return out;
                         // Checked before the bytes are kept: with a limit of 100 and 90 read, 20
                         // more fail, while 10 more are fine. On failure, what was read so far is
                         // discarded.
                         if (out.size() + *n > limit) co_return std::unexpected(text::too_long(limit));
                         out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
                       }
                     });
  }
  void stop(std::uint64_t code) override {
    asio::post(core_->strand, [c = core_, sid = sid_, code] {
      c->q->stop(sid, code);
      c->schedule_flush();
    });
  }

 private:
  std::shared_ptr<Connection> handle_;
  std::shared_ptr<ConnCore> core_;
  std::int64_t sid_;
};

class QConnection final : public Connection, public std::enable_shared_from_this<QConnection> {
 public:
  // The engine's remote key is read without a test, so the handshake has to be done; both places
  // that make this object check it first. Key and protocol are copied, which lets the getters
  // answer off the strand.
  QConnection(std::shared_ptr<ConnCore> c, std::uint64_t linger_ns)
      : core_(std::move(c)), remote_(*core_->q->remote_key()), protocol_(core_->q->alpn()), linger_ns_(linger_ns) {}
  ~QConnection() override {
    asio::post(core_->strand, [c = core_, ns = linger_ns_] { c->start_linger(ns); });
  }
  EndpointKey remote_key() const override { return remote_; }
  std::string protocol() const override { return protocol_; }

  asio::awaitable<Result<BiStream>> open_bi() override {
    return on_strand(core_->strand, [self = shared_from_this()] { return self->open(true); });
  }
  asio::awaitable<Result<std::unique_ptr<SendStream>>> open_uni() override {
    return on_strand(core_->strand,
                     [self = shared_from_this()]() -> asio::awaitable<Result<std::unique_ptr<SendStream>>> {
                       auto s = co_await self->open(false);
                       if (!s) co_return std::unexpected(s.error());
                       co_return std::move(s->send);
                     });
  }
  asio::awaitable<Result<BiStream>> accept_bi() override {
    return on_strand(core_->strand, [self = shared_from_this()] { return self->accept(true); });
  }
  asio::awaitable<Result<std::unique_ptr<RecvStream>>> accept_uni() override {
    return on_strand(core_->strand,
                     [self = shared_from_this()]() -> asio::awaitable<Result<std::unique_ptr<RecvStream>>> {
                       auto s = co_await self->accept(false);
                       if (!s) co_return std::unexpected(s.error());
                       co_return std::move(s->recv);
                     });
  }
  void close(std::uint64_t code, std::string_view reason) override {
    // The reason is copied because the view may not outlive this call, and the close runs later on
    // the strand.
    asio::post(core_->strand, [c = core_, code, why = std::string(reason)] { c->close_now(code, why); });
  }
  asio::awaitable<Error> closed() override {
    return on_strand(core_->strand, [c = core_]() -> asio::awaitable<Error> {
      co_await no_throw_on_cancel();
      while (!c->q->ended()) {
        if (co_await cancel_requested()) co_return text::cancelled();
        co_await c->signal.wait();
      }
      co_return *c->q->ended();
    });
  }
  std::optional<Error> close_reason() const override {
    // Takes the lock instead of a trip to the strand, so it can be called from any thread. It is
    // empty until wake() has seen the end.
    std::lock_guard lk(core_->end_mu);
    return core_->end_copy;
  }

 private:
  asio::awaitable<Result<BiStream>> open(bool bidi) {
    co_await no_throw_on_cancel();
    for (;;) {
      // An error ends the attempt, an id makes the stream objects, and an empty result means that
      // no stream can be opened yet, so this waits for a signal. A one-way stream leaves recv
      // empty.
      auto r = core_->q->open_stream(bidi);
      if (!r) co_return std::unexpected(r.error());
      if (*r) {
        BiStream s;
        auto self = shared_from_this();
        s.send = std::make_unique<QSend>(self, core_, **r);
        if (bidi) s.recv = std::make_unique<QRecv>(self, core_, **r);
        co_return s;
      }
      if (co_await cancel_requested()) co_return std::unexpected(text::cancelled());
      co_await core_->signal.wait();
    }
  }
  asio::awaitable<Result<BiStream>> accept(bool bidi) {
    co_await no_throw_on_cancel();
    for (;;) {
      // Tried before the end of the connection is looked at, so streams that arrived before it are
      // still handed out.
      if (auto sid = core_->q->accept_stream(bidi)) {
        BiStream s;
        auto self = shared_from_this();
        s.recv = std::make_unique<QRecv>(self, core_, *sid);
        if (bidi) s.send = std::make_unique<QSend>(self, core_, *sid);
        co_return s;
      }
      if (core_->q->ended()) co_return std::unexpected(*core_->q->ended());
      if (co_await cancel_requested()) co_return std::unexpected(text::cancelled());
      co_await core_->signal.wait();
    }
  }

  std::shared_ptr<ConnCore> core_;
  EndpointKey remote_;
  std::string protocol_;
  std::uint64_t linger_ns_;
};

std::uint64_t linger_of(const QuicConfig& c) {
  // The idle timeout, but five seconds at most: a timeout of 30 s gives 5,000,000,000 ns, one of 2
  // s gives 2,000,000,000.
  return static_cast<std::uint64_t>(
      std::chrono::nanoseconds(std::min(c.idle_timeout, std::chrono::milliseconds(5000))).count());
}

// An attempt whose protocol is known but whose handshake may still be running. It must be accepted
// or refused; one that is dropped without either is refused by the destructor, so it does not hold
// a place in the endpoint.
class QIncoming final : public Incoming {
 public:
  QIncoming(std::shared_ptr<ConnCore> c, std::uint64_t linger)
      : core_(std::move(c)), protocol_(core_->q->alpn()), linger_(linger) {}
  ~QIncoming() override {
    if (!taken_) refuse();
  }
  std::string protocol() const override { return protocol_; }
  asio::awaitable<Result<std::shared_ptr<Connection>>> accept() override {
    // Set when the method is called, not when the result is awaited, and from then on the
    // destructor no longer refuses. That is why a cancelled wait below closes the connection
    // itself.
    taken_ = true;
    return on_strand(core_->strand,
                     [c = core_, linger = linger_]() -> asio::awaitable<Result<std::shared_ptr<Connection>>> {
                       co_await no_throw_on_cancel();
                       for (;;) {
                         if (c->q->ended()) co_return std::unexpected(*c->q->ended());
                         if (c->q->handshake_done())
                           co_return std::shared_ptr<Connection>(std::make_shared<QConnection>(c, linger));
                         if (co_await cancel_requested()) {
                           c->close_now(0, "connection refused");
                           co_return std::unexpected(text::cancelled());
                         }
                         co_await c->signal.wait();
                       }
                     });
  }
  void refuse() override {
    taken_ = true;
    asio::post(core_->strand, [c = core_] { c->close_now(0, "connection refused"); });
  }

 private:
  std::shared_ptr<ConnCore> core_;
  std::string protocol_;
  std::uint64_t linger_;
  bool taken_ = false;
};

class QEndpoint final : public Endpoint {
 public:
  explicit QEndpoint(std::shared_ptr<EpCore> core) : core_(std::move(core)) {}
  ~QEndpoint() override {
    asio::post(core_->strand, [c = core_] {
      // After a completed close() there is nothing left. While close() is still draining, closed
      // is set but the socket is open, so dropping the handle cuts the drain short.
      if (c->closed && !c->socket.is_open()) return;
      c->closed = true;
      for (auto& conn : std::set<std::shared_ptr<ConnCore>>(c->conns)) conn->close_now(0, "endpoint closed");
      c->abort_all();
    });
  }
  EndpointKey key() const override { return core_->key; }
  std::vector<std::string> protocols() const override { return core_->protocols; }
  std::shared_ptr<AddressLookup> address_lookup() const override { return core_->lookup; }
  const asio::ip::udp::endpoint& local() const { return core_->local_ep; }

  asio::awaitable<Result<std::shared_ptr<Connection>>> dial(const EndpointKey& key,
                                                            std::string_view protocol) override {
    return on_strand(
        core_->strand,
        [ep = core_, key, alpn = std::string(protocol)]() -> asio::awaitable<Result<std::shared_ptr<Connection>>> {
          co_await no_throw_on_cancel();
          // The TLS protocol list stores each name's length in one byte, hence the bound of 255.
          if (alpn.empty() || alpn.size() > 255)
            co_return std::unexpected(alpn.empty() ? text::empty_protocol() : text::bad_protocol(alpn));
          if (ep->closed) co_return std::unexpected(text::endpoint_closed());
          std::vector<asio::ip::udp::endpoint> targets;
          // One socket serves one address family, so other addresses are skipped. At most four
          // paths are tried, in the order the lookup gives them.
          for (auto& a : ep->lookup->resolve(key))
            if (a.udp.protocol() == ep->local_ep.protocol() && targets.size() < 4) targets.push_back(a.udp);
          if (targets.empty()) co_return std::unexpected(text::no_address(key));
          // Counts all attempts in advance: with 8 connections, a maximum of 10 and 3 targets, the
          // dial is refused, as 11 would be too many, even though only one would survive.
          if (ep->conns.size() + targets.size() > ep->config.max_connections)
            co_return std::unexpected(
                Error{ErrorKind::StreamLimit, "The endpoint holds as many connections as it may.", std::nullopt});
          Signal any(ep->strand);
          std::vector<std::shared_ptr<ConnCore>> attempts;
          for (auto& t : targets) {
            auto c = std::make_shared<ConnCore>(ep, ep->strand, false);
            auto r = QuicConn::client(*c, ep->engine, ep->tls, ep->local, to_sockaddr(t), key, alpn, engine_now());
            if (!r) co_return std::unexpected(r.error());
            c->q = std::move(*r);
            c->dial_signal = &any;
            ep->conns.insert(c);
            attempts.push_back(c);
            // Sends the first packets at once, so that all paths are tried at the same time rather
            // than one after another.
            c->flush();
          }
          auto detach = [&] {
            for (auto& c : attempts) c->dial_signal = nullptr;
          };
          for (;;) {
            for (auto& c : attempts) {
              // The first attempt with a finished handshake becomes the connection, by list order
              // if several are done. The shared signal is detached before the others are closed,
              // because their wake() would otherwise still notify it.
              if (c->q->handshake_done() && !c->q->ended()) {
                detach();
                for (auto& o : attempts)
                  if (o != c) o->close_now(0, "another path answered first");
                co_return std::shared_ptr<Connection>(std::make_shared<QConnection>(c, linger_of(ep->config)));
              }
            }
            // A single failed path does not end the dial. The others go on until one succeeds or
            // all have ended.
            bool all_failed =
                std::all_of(attempts.begin(), attempts.end(), [](auto& c) { return c->q->ended().has_value(); });
            if (all_failed) {
              detach();
              // Prefer the most telling failure: a handshake verdict over a lost path.
              for (auto& c : attempts)
                if (c->q->ended()->kind == ErrorKind::HandshakeFailed) co_return std::unexpected(*c->q->ended());
              co_return std::unexpected(*attempts.front()->q->ended());
            }
            if (ep->closed || co_await cancel_requested()) {
              detach();
              for (auto& c : attempts) c->close_now(0, "dial cancelled");
              co_return std::unexpected(ep->closed ? text::endpoint_closed() : text::cancelled());
            }
            co_await any.wait();
          }
        });
  }

  asio::awaitable<Result<std::unique_ptr<Incoming>>> accept() override {
    return on_strand(core_->strand, [ep = core_]() -> asio::awaitable<Result<std::unique_ptr<Incoming>>> {
      co_await no_throw_on_cancel();
      for (;;) {
        if (ep->closed) co_return std::unexpected(text::endpoint_closed());
        if (!ep->backlog.empty()) {
          auto c = std::move(ep->backlog.front());
          ep->backlog.pop_front();
          // The connection may have ended while it waited in the backlog. It is handed out all the
          // same, and Incoming::accept() then returns the error.
          co_return std::unique_ptr<Incoming>(std::make_unique<QIncoming>(c, linger_of(ep->config)));
        }
        if (co_await cancel_requested()) co_return std::unexpected(text::cancelled());
        co_await ep->signal.wait();
      }
    });
  }

  asio::awaitable<void> close(std::uint64_t code, std::string_view reason) override {
    return on_strand(core_->strand, [ep = core_, code, why = std::string(reason)]() -> asio::awaitable<void> {
      co_await no_throw_on_cancel();
      // A caller resumed on the strand starts this at once, ahead of what it posted before, such as
      // a connection's close with a code of its own: those go first, so their code is the one sent.
      co_await asio::post(ep->strand, asio::use_awaitable);
      // A second close returns at once, without waiting for the first one's drain.
      if (ep->closed) co_return;
      // Set before the drain, so that handle_packet() takes no new connections while the receive
      // loop still collects acknowledgements for the old ones.
      ep->closed = true;
      ep->signal.notify();
      for (auto& c : ep->backlog) c->close_now(0, "connection refused");
      ep->backlog.clear();
      // Drain: let what was written reach the peers, for at most the grace period.
      auto deadline = std::chrono::steady_clock::now() + ep->config.close_grace;
      for (;;) {
        bool pending = false;
        // Polls every 2 ms whether any open connection has unacknowledged data. The set is walked
        // anew each time, since connections can be removed while this waits.
        for (auto& c : ep->conns)
          if (!c->q->closing() && !c->q->all_acked()) pending = true;
        if (!pending || std::chrono::steady_clock::now() >= deadline) break;
        ep->drain_timer.expires_after(std::chrono::milliseconds(2));
        std::error_code ec;
        co_await ep->drain_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      for (auto& c : std::set<std::shared_ptr<ConnCore>>(ep->conns)) c->close_now(code, why);
      // Removes everything right after the closes were sent, without sitting out the closing
      // periods, and closes the socket.
      ep->abort_all();
    });
  }

 private:
  std::shared_ptr<EpCore> core_;
};

}  // namespace

Result<std::shared_ptr<Endpoint>> make_quic_endpoint(asio::any_io_executor executor, const SecretKey& secret,
                                                     std::vector<std::string> protocols, QuicConfig config) {
  if (protocols.empty()) return std::unexpected(text::no_protocols());
  for (auto& p : protocols)
    if (p.empty() || p.size() > 255) return std::unexpected(text::bad_protocol(p));
  if (config.stream_window == 0 || config.connection_window == 0 || config.send_buffer == 0 || config.max_streams == 0)
    return fail(ErrorKind::InvalidArgument, "The windows, the send buffer and the stream limit must be above zero.");
  auto tls = make_tls_identity(secret);
  if (!tls) return std::unexpected(tls.error());
  // Every handler, coroutine and timer of the endpoint and its connections runs on this one
  // strand, whatever number of threads the executor has.
  auto core = std::make_shared<EpCore>(asio::make_strand(executor));
  core->key = public_key_of(secret);
  core->protocols = std::move(protocols);
  core->config = config;
  core->tls = *tls;
  core->lookup = config.lookup ? config.lookup : AddressLookup::create();
  core->engine.idle_timeout_ns = static_cast<std::uint64_t>(std::chrono::nanoseconds(config.idle_timeout).count());
  core->engine.keep_alive_ns =
      config.keep_alive ? static_cast<std::uint64_t>(std::chrono::nanoseconds(*config.keep_alive).count()) : 0;
  core->engine.handshake_timeout_ns =
      static_cast<std::uint64_t>(std::chrono::nanoseconds(config.handshake_timeout).count());
  core->engine.stream_window = config.stream_window;
  core->engine.connection_window = config.connection_window;
  core->engine.send_buffer = config.send_buffer;
  core->engine.max_streams = config.max_streams;
  randombytes_buf(core->engine.reset_secret.data(), core->engine.reset_secret.size());
  std::error_code ec;
  core->socket.open(config.bind.protocol(), ec);
  if (!ec) core->socket.bind(config.bind, ec);
  if (ec)
    return fail(ErrorKind::Bind, "Binding the endpoint to " + config.bind.address().to_string() + ":" +
                                     std::to_string(config.bind.port()) + " failed: " + ec.message() + ".");
  // A full send buffer must make the system calls return instead of blocking the strand, which
  // would hold up every connection.
  core->socket.non_blocking(true, ec);
  int fd = core->socket.native_handle();
  int size = 8 * 1024 * 1024;
  // Large socket buffers keep bursts from being dropped (the system cap applies).
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  int on = 1;
  ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);  // best effort
  // Read back after binding, because a requested port of zero is replaced by one the system picks.
  core->local_ep = core->socket.local_endpoint(ec);
  core->local = to_sockaddr(core->local_ep);
  // Started only once the socket and both address forms are in place, as the loop and the packets
  // it handles use them.
  asio::co_spawn(core->strand, core->receive_loop(), asio::detached);
  return std::shared_ptr<Endpoint>(std::make_shared<QEndpoint>(core));
}

std::optional<asio::ip::udp::endpoint> local_address(const Endpoint& endpoint) {
  // Any other kind of Endpoint has no UDP socket known here and gives an empty result.
  if (auto* q = dynamic_cast<const QEndpoint*>(&endpoint)) return q->local();
  return std::nullopt;
}

}  // namespace vorn::peernet

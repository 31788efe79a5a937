// The in-memory twin of the QUIC endpoint. Every piece of state lives on the network's
// strand; the public objects hop onto it for each operation.

#include "peernet/memory.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include <asio/post.hpp>

#include "async_util.hpp"
#include "stream_text.hpp"

namespace vorn::peernet {

using detail::cancel_requested;
using detail::no_throw_on_cancel;
using detail::on_strand;
using detail::Signal;
using detail::Strand;

namespace {

struct EpState;

// One direction of a stream: the writer appends to the buffer, the reader takes from its front.
// Both ends share it, and its fields are touched on the strand only, so it has no lock.
struct Pipe {
  explicit Pipe(std::size_t w) : window(w) {}
  // The most unread bytes the buffer may hold before a writer has to wait.
  std::size_t window;
  std::deque<std::uint8_t> buf;
  bool fin = false;                      // the writer finished
  std::optional<std::uint64_t> reset;    // the writer abandoned the stream
  std::optional<std::uint64_t> stopped;  // the reader stopped the stream
  bool writer_done = false;              // finish or reset happened
  bool end_seen = false;                 // the reader has read the end
};

struct Link;

// Counts a stream against its opener's limit until every handle of it is gone.
struct Slot {
  // The constructor does not count the stream; open() raises the opener's count just before it
  // makes the slot, and the destructor lowers it once.
  Slot(Strand s, std::shared_ptr<Link> l, int o, bool b)
      : strand(std::move(s)), link(std::move(l)), opener(o), bidi(b) {}
  ~Slot();
  Strand strand;
  std::shared_ptr<Link> link;
  int opener;
  bool bidi;
};

// An opened stream on its way to the peer's accept. Its slot keeps the stream counted even if the
// opener drops its handles before the peer takes it.
struct PendingStream {
  std::uint64_t id;
  std::shared_ptr<Pipe> to_acceptor;
  std::shared_ptr<Pipe> to_opener;  // null for a unidirectional stream
  std::shared_ptr<Slot> slot;
};

struct Link;

// A stream reaches the peer's accept with its first byte, its finish or its reset (as on
// QUIC, where opening a stream sends nothing).
struct Announce {
  std::optional<PendingStream> pending;
  int to = 0;
  bool bidi = false;
  void fire(Link& l);
};

// The state both ends of a connection share. Index 0 is the side that dialled and index 1 the side
// that accepts, in every array here. One signal serves all waits on the link, so each waiter
// checks its own condition again after a wake-up.
struct Link {
  explicit Link(const Strand& s) : signal(s) {}
  Signal signal;
  mutable std::mutex ended_mu;  // guards writes of `ended` against close_reason() readers
  std::string protocol;
  EndpointKey keys[2];
  // Weak, because an endpoint's backlog holds links strongly and a strong reference back would
  // form a cycle.
  std::weak_ptr<EpState> ep[2];
  std::optional<Error> ended[2];
  std::deque<PendingStream> pending_bi[2], pending_uni[2];  // waiting for side i to accept
  std::size_t open_bi[2] = {0, 0}, open_uni[2] = {0, 0};    // opened by side i, still held
  std::size_t max_streams[2] = {0, 0};                      // what side i may open at once
  std::size_t window[2] = {0, 0};                           // window of data flowing to side i
  // Ids step by 4, so the lowest bit names the opener and the next one marks a unidirectional
  // stream. Side 0 opens 0, 4, 8 in both directions and 2, 6, 10 in one; side 1 opens 1, 5, 9 and
  // 3, 7, 11.
  std::uint64_t next_bi[2] = {0, 1}, next_uni[2] = {2, 3};
};

// Takes effect once: the first call empties `pending`, so write, finish, reset and the destructor
// can each call it without queueing the stream twice.
void Announce::fire(Link& l) {
  if (!pending) return;
  if (l.ended[to]) {  // nobody will accept it; queued, it would hold the link for good
    pending.reset();
    return;
  }
  (bidi ? l.pending_bi : l.pending_uni)[to].push_back(std::move(*pending));
  pending.reset();
  l.signal.notify();
}

Slot::~Slot() {
  // The last handle may go away on any thread, while the counts belong to the strand. The posted
  // handler owns the link, so the link outlives this slot until the count is lowered, and the
  // notify wakes an open() waiting at the limit.
  asio::post(strand, [link = std::move(link), opener = opener, bidi = bidi] {
    (bidi ? link->open_bi : link->open_uni)[opener]--;
    link->signal.notify();
  });
}

// Ends the link for both sides and wakes everything waiting on it. The first ending wins: once
// both sides have an error, later calls change nothing, so a close after a loss does not replace
// the reason. Must run on the strand.
void end_link(Link& link, int closer, const Error& local, const Error& remote) {
  if (link.ended[0] && link.ended[1]) return;
  // Streams never accepted are dropped with the link: each holds the link through its slot, so
  // keeping them would keep the link alive for good.
  std::deque<PendingStream> dropped;
  {
    std::lock_guard lk(link.ended_mu);
    if (!link.ended[closer]) link.ended[closer] = local;
    if (!link.ended[1 - closer]) link.ended[1 - closer] = remote;
    for (auto* queues : {link.pending_bi, link.pending_uni})
      for (int side = 0; side < 2; ++side) {
        for (auto& p : queues[side]) dropped.push_back(std::move(p));
        queues[side].clear();
      }
  }
  link.signal.notify();
}

// Gives the same code and reason to both sides, worded as a local close for the closer and as the
// peer's close for the other.
void close_link(Link& link, int closer, std::uint64_t code, std::string_view reason) {
  end_link(link, closer, text::closed_locally(code, reason), text::closed_by_peer(code, reason));
}

// What an endpoint's handle and the network share. The backlog owns links nobody has accepted yet;
// `links` only observes them, so that closing or severing can find every live one. After
// construction the strand guards whatever changes here.
struct EpState {
  EpState(const Strand& s) : signal(s) {}
  EndpointKey key;
  std::vector<std::string> protocols;
  MemoryConfig config;
  std::shared_ptr<AddressLookup> lookup;
  std::deque<std::shared_ptr<Link>> backlog;
  std::vector<std::weak_ptr<Link>> links;
  Signal signal;
  bool closed = false;
};

}  // namespace

struct MemoryNetwork::State {
  // The signal is built on the strand, so the strand has to be declared, and thus initialised,
  // before it.
  explicit State(asio::any_io_executor ex) : strand(asio::make_strand(ex)), signal(strand) {}
  Strand strand;
  Signal signal;  // wakes dials waiting for reachability
  std::mutex mu;  // guards the two tables below, which callers outside the strand change
  // Weak entries, so the network never keeps an endpoint alive.
  std::map<EndpointKey, std::weak_ptr<EpState>> endpoints;
  std::set<EndpointKey> unreachable;
};

namespace {

using NetState = MemoryNetwork::State;

class MemConnection;

// Reads at most buffer.size() bytes; 0 at the end of the stream.
asio::awaitable<Result<std::size_t>> pipe_read(std::shared_ptr<Link> link, int side, std::shared_ptr<Pipe> pipe,
                                               std::span<std::uint8_t> buffer) {
  co_await no_throw_on_cancel();
  for (;;) {
    // The order of these checks decides what a reader sees. Buffered bytes come before the end of
    // the stream and before the link's error, so data written ahead of a close can still be read.
    // Cancellation is looked at last, just before waiting, so a cancelled read still returns what
    // is already there.
    if (pipe->stopped) co_return std::unexpected(text::stopped_locally());
    if (!pipe->buf.empty() && !buffer.empty()) {
      std::size_t n = std::min(buffer.size(), pipe->buf.size());
      std::copy_n(pipe->buf.begin(), n, buffer.begin());
      pipe->buf.erase(pipe->buf.begin(), pipe->buf.begin() + static_cast<std::ptrdiff_t>(n));
      // Taking bytes out frees window space, which a blocked writer may be waiting for.
      link->signal.notify();
      co_return n;
    }
    if (pipe->reset) co_return std::unexpected(text::reset_by_peer(*pipe->reset));
    if (pipe->fin) {
      // Remembered so that a later stop(), including the one from the reader's destructor, does
      // nothing to a stream that was read to its end.
      pipe->end_seen = true;
      co_return std::size_t{0};
    }
    if (buffer.empty()) co_return std::size_t{0};
    if (link->ended[side]) co_return std::unexpected(*link->ended[side]);
    if (co_await cancel_requested()) co_return std::unexpected(text::cancelled());
    co_await link->signal.wait();
  }
}

// Returns once all bytes are in the pipe, not once the peer has read them. An error or a
// cancellation can come after part of the data went in, and that part stays readable.
asio::awaitable<Result<void>> pipe_write(std::shared_ptr<Link> link, int side, std::shared_ptr<Pipe> pipe,
                                         std::shared_ptr<Announce> ann, std::span<const std::uint8_t> data) {
  co_await no_throw_on_cancel();
  // An empty write does not announce the stream; it only reports whether writing is still
  // possible.
  if (!data.empty() && ann) ann->fire(*link);
  while (true) {
    if (pipe->stopped) co_return std::unexpected(text::stopped_by_peer(*pipe->stopped));
    if (pipe->writer_done) co_return std::unexpected(text::already_finished());
    if (link->ended[side]) co_return std::unexpected(*link->ended[side]);
    if (data.empty()) co_return Result<void>{};
    // With a window of 10, 4 bytes unread and 15 to write, 6 go in now and 9 remain. The next
    // round finds no space and waits; when the reader has taken all 10, the last 9 fit. The
    // comparison keeps the unsigned subtraction from wrapping.
    std::size_t space = pipe->window > pipe->buf.size() ? pipe->window - pipe->buf.size() : 0;
    if (space > 0) {
      std::size_t n = std::min(space, data.size());
      pipe->buf.insert(pipe->buf.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
      data = data.subspan(n);
      link->signal.notify();
      continue;
    }
    if (co_await cancel_requested()) co_return std::unexpected(text::cancelled());
    co_await link->signal.wait();
  }
}

// What both ends of an in-memory stream hold: the network, their connection (kept alive while the
// stream is), the link, their side of it, the pipe they work on, the stream id and its slot.
class MemStreamEnd {
 public:
  MemStreamEnd(std::shared_ptr<NetState> net, std::shared_ptr<Connection> conn, std::shared_ptr<Link> link, int side,
               std::shared_ptr<Pipe> pipe, std::uint64_t id, std::shared_ptr<Slot> slot)
      : net_(std::move(net)), conn_(std::move(conn)), link_(std::move(link)), side_(side), pipe_(std::move(pipe)),
        id_(id), slot_(std::move(slot)) {}

 protected:
  std::shared_ptr<NetState> net_;
  // Streams hold the connection, never the reverse, so the connection's destructor, which closes
  // the link, cannot run while a stream handle exists.
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<Link> link_;
  int side_;
  std::shared_ptr<Pipe> pipe_;
  std::uint64_t id_;
  std::shared_ptr<Slot> slot_;
};

// The writing end. Its operations capture the shared parts rather than `this`, so a handler
// already posted to the strand works after the object is gone.
class MemSend final : public SendStream, private MemStreamEnd {
 public:
  MemSend(std::shared_ptr<NetState> net, std::shared_ptr<Connection> conn, std::shared_ptr<Link> link, int side,
          std::shared_ptr<Pipe> pipe, std::uint64_t id, std::shared_ptr<Slot> slot,
          std::shared_ptr<Announce> ann = nullptr)
      : MemStreamEnd(std::move(net), std::move(conn), std::move(link), side, std::move(pipe), id, std::move(slot)),
        ann_(std::move(ann)) {}
  // Dropping the writer without finish or reset ends the stream normally: the peer reads the
  // remaining bytes and then the end. An opened stream that was never used is announced first, so
  // the peer accepts an empty stream.
  ~MemSend() override {
    asio::post(net_->strand, [link = link_, pipe = pipe_, ann = ann_] {
      if (ann) ann->fire(*link);
      if (!pipe->writer_done) {
        pipe->writer_done = true;
        pipe->fin = true;
        link->signal.notify();
      }
    });
  }
  std::uint64_t id() const override { return id_; }
  asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> data) override {
    // Only the span is captured, not the bytes, so the caller's buffer must stay valid until the
    // operation completes.
    return on_strand(net_->strand, [link = link_, side = side_, pipe = pipe_, ann = ann_, data] {
      return pipe_write(link, side, pipe, ann, data);
    });
  }
  asio::awaitable<Result<void>> finish() override {
    return on_strand(net_->strand,
                     [link = link_, side = side_, pipe = pipe_, ann = ann_]() -> asio::awaitable<Result<void>> {
                       // A stream finished without any write still has to reach the peer's accept,
                       // so it is announced before the checks.
                       if (ann) ann->fire(*link);
                       if (pipe->stopped) co_return std::unexpected(text::stopped_by_peer(*pipe->stopped));
                       if (pipe->writer_done) co_return std::unexpected(text::already_finished());
                       if (link->ended[side]) co_return std::unexpected(*link->ended[side]);
                       pipe->writer_done = true;
                       pipe->fin = true;
                       link->signal.notify();
                       co_return Result<void>{};
                     });
  }
  // Abandons the stream. After an earlier finish or reset this changes nothing, so the first
  // outcome stands.
  void reset(std::uint64_t code) override {
    asio::post(net_->strand, [link = link_, pipe = pipe_, ann = ann_, code] {
      if (ann) ann->fire(*link);
      if (pipe->writer_done) return;
      pipe->writer_done = true;
      pipe->reset = code;
      // Unread bytes are thrown away, so the reader gets the reset error next and not the data
      // written before it.
      pipe->buf.clear();
      link->signal.notify();
    });
  }

 private:
  std::shared_ptr<Announce> ann_;
};

// The reading end. Reads follow pipe_read's rules, and the longer forms repeat it within a single
// hop onto the strand.
class MemRecv final : public RecvStream, private MemStreamEnd {
 public:
  using MemStreamEnd::MemStreamEnd;
  // Tells the writer that nobody reads any more; without it a writer facing a full window would
  // wait until the link ended. It does nothing if the end was read or the stream was already
  // stopped.
  ~MemRecv() override { stop(0); }
  std::uint64_t id() const override { return id_; }
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    return on_strand(net_->strand, [link = link_, side = side_, pipe = pipe_, buffer] {
      return pipe_read(link, side, pipe, buffer);
    });
  }
  asio::awaitable<Result<void>> read_exact(std::span<std::uint8_t> buffer) override {
    return on_strand(net_->strand,
                     [link = link_, side = side_, pipe = pipe_, buffer]() -> asio::awaitable<Result<void>> {
                       // Each round asks for what is still missing: for 8 bytes, a read of 5
                       // leaves a request for 3. If the stream ends there, the error reports 5 of
                       // 8. An empty buffer succeeds without touching the pipe.
                       std::size_t got = 0;
                       while (got < buffer.size()) {
                         auto n = co_await pipe_read(link, side, pipe, buffer.subspan(got));
                         if (!n) co_return std::unexpected(n.error());
                         if (*n == 0) co_return std::unexpected(text::ended_early(got, buffer.size()));
                         got += *n;
                       }
                       co_return Result<void>{};
                     });
  }
  asio::awaitable<Result<std::vector<std::uint8_t>>> read_to_end(std::size_t limit) override {
    return on_strand(
        net_->strand,
        [link = link_, side = side_, pipe = pipe_, limit]() -> asio::awaitable<Result<std::vector<std::uint8_t>>> {
          std::vector<std::uint8_t> out;
          std::uint8_t chunk[16 * 1024];
          for (;;) {
            auto n = co_await pipe_read(link, side, pipe, chunk);
            if (!n) co_return std::unexpected(n.error());
            if (*n == 0) co_return out;
            // Tested before the append, so the result never exceeds the limit. With a limit of 100
            // and 90 bytes held, a chunk of 10 is accepted and one of 11 fails. The bytes read up
            // to then are not returned.
            if (out.size() + *n > limit) co_return std::unexpected(text::too_long(limit));
            out.insert(out.end(), chunk, chunk + *n);
          }
        });
  }
  void stop(std::uint64_t code) override {
    asio::post(net_->strand, [link = link_, pipe = pipe_, code] {
      // The first stop code is kept.
      if (pipe->stopped || pipe->end_seen) return;
      pipe->stopped = code;
      // Unread data is discarded, and the notify lets a writer blocked on the window wake and see
      // the stop.
      pipe->buf.clear();
      link->signal.notify();
    });
  }
};

// One side's view of a link. The remote key and the protocol are copied at construction, so their
// getters need neither the strand nor a lock.
class MemConnection final : public Connection, public std::enable_shared_from_this<MemConnection> {
 public:
  MemConnection(std::shared_ptr<NetState> net, std::shared_ptr<Link> link, int side)
      : net_(std::move(net)), link_(std::move(link)), side_(side), remote_(link_->keys[1 - side]),
        protocol_(link_->protocol) {}
  ~MemConnection() override {
    // Runs when neither the user nor any stream holds the connection. If the link has already
    // ended, the earlier reason stays.
    asio::post(net_->strand, [link = link_, side = side_] { close_link(*link, side, 0, "connection dropped"); });
  }
  EndpointKey remote_key() const override { return remote_; }
  std::string protocol() const override { return protocol_; }

  asio::awaitable<Result<BiStream>> open_bi() override {
    // The captured shared pointer keeps the connection alive while the operation waits.
    return on_strand(net_->strand, [self = shared_from_this()] { return self->open(true); });
  }
  asio::awaitable<Result<std::unique_ptr<SendStream>>> open_uni() override {
    return on_strand(net_->strand,
                     [self = shared_from_this()]() -> asio::awaitable<Result<std::unique_ptr<SendStream>>> {
                       auto s = co_await self->open(false);
                       if (!s) co_return std::unexpected(s.error());
                       co_return std::move(s->send);
                     });
  }
  asio::awaitable<Result<BiStream>> accept_bi() override {
    return on_strand(net_->strand, [self = shared_from_this()] { return self->accept(true); });
  }
  asio::awaitable<Result<std::unique_ptr<RecvStream>>> accept_uni() override {
    return on_strand(net_->strand,
                     [self = shared_from_this()]() -> asio::awaitable<Result<std::unique_ptr<RecvStream>>> {
                       auto s = co_await self->accept(false);
                       if (!s) co_return std::unexpected(s.error());
                       co_return std::move(s->recv);
                     });
  }
  void close(std::uint64_t code, std::string_view reason) override {
    // The reason is copied because the handler runs later, when the caller's text may be gone.
    asio::post(net_->strand, [link = link_, side = side_, code, reason = std::string(reason)] {
      close_link(*link, side, code, reason);
    });
  }
  asio::awaitable<Error> closed() override {
    return on_strand(net_->strand, [link = link_, side = side_]() -> asio::awaitable<Error> {
      co_await no_throw_on_cancel();
      // The result is the reason itself, not a failure; a cancelled wait returns the cancellation
      // error in its place while the link stays open.
      while (!link->ended[side]) {
        if (co_await cancel_requested()) co_return text::cancelled();
        co_await link->signal.wait();
      }
      co_return *link->ended[side];
    });
  }
  std::optional<Error> close_reason() const override {
    // Can be called from any thread, hence the lock. Code on the strand reads `ended` without it,
    // since writes happen only there.
    std::lock_guard lk(link_->ended_mu);
    return link_->ended[side_];
  }

 private:
  // Waits for a free slot under the stream limit, then builds both ends' pipes and the opener's
  // handles. The peer learns of the stream only when the announcement fires.
  asio::awaitable<Result<BiStream>> open(bool bidi) {
    co_await no_throw_on_cancel();
    Link& l = *link_;
    int s = side_, o = 1 - side_;
    for (;;) {
      if (l.ended[s]) co_return std::unexpected(*l.ended[s]);
      std::size_t open = bidi ? l.open_bi[s] : l.open_uni[s];
      // Nothing suspends between this test and the increment below, so two opens woken by one
      // freed slot cannot both take it.
      if (open < l.max_streams[s]) break;
      if (co_await cancel_requested()) co_return std::unexpected(text::cancelled());
      co_await l.signal.wait();
    }
    std::uint64_t id;
    if (bidi) {
      id = l.next_bi[s];
      l.next_bi[s] += 4;
      l.open_bi[s]++;
    } else {
      id = l.next_uni[s];
      l.next_uni[s] += 4;
      l.open_uni[s]++;
    }
    auto slot = std::make_shared<Slot>(net_->strand, link_, s, bidi);
    // Each pipe has the window of the side that reads from it: outgoing data uses the peer's,
    // incoming data this side's.
    auto out = std::make_shared<Pipe>(l.window[o]);
    std::shared_ptr<Pipe> in = bidi ? std::make_shared<Pipe>(l.window[s]) : nullptr;
    auto ann = std::make_shared<Announce>();
    // The same slot goes to the waiting entry and to the opener's handles, so the stream counts
    // until both sides have let go of it.
    ann->pending = PendingStream{id, out, in, slot};
    ann->to = o;
    ann->bidi = bidi;
    BiStream result;
    auto self = shared_from_this();
    result.send = std::make_unique<MemSend>(net_, self, link_, s, out, id, slot, ann);
    if (in) result.recv = std::make_unique<MemRecv>(net_, self, link_, s, in, id, slot);
    co_return result;
  }

  asio::awaitable<Result<BiStream>> accept(bool bidi) {
    co_await no_throw_on_cancel();
    Link& l = *link_;
    // end_link() empties this queue, so after the link has ended the loop falls through to the
    // error.
    auto& queue = (bidi ? l.pending_bi : l.pending_uni)[side_];
    for (;;) {
      if (!queue.empty()) break;
      if (l.ended[side_]) co_return std::unexpected(*l.ended[side_]);
      if (co_await cancel_requested()) co_return std::unexpected(text::cancelled());
      co_await l.signal.wait();
    }
    PendingStream p = std::move(queue.front());
    queue.pop_front();
    BiStream result;
    auto self = shared_from_this();
    result.recv = std::make_unique<MemRecv>(net_, self, link_, side_, p.to_acceptor, p.id, p.slot);
    // The pipes swap roles here: the acceptor reads what the opener writes, and writes to the
    // opener's incoming pipe if there is one.
    if (p.to_opener) result.send = std::make_unique<MemSend>(net_, self, link_, side_, p.to_opener, p.id, p.slot);
    co_return result;
  }

  std::shared_ptr<NetState> net_;
  std::shared_ptr<Link> link_;
  int side_;
  EndpointKey remote_;
  std::string protocol_;
};

// A dialled link that the accepting side has yet to decide on. The dialler already has its
// connection and may have opened streams; a refusal reaches it as a close by the peer.
class MemIncoming final : public Incoming {
 public:
  MemIncoming(std::shared_ptr<NetState> net, std::shared_ptr<Link> link)
      : net_(std::move(net)), link_(std::move(link)), protocol_(link_->protocol) {}
  ~MemIncoming() override {
    // An offer dropped undecided counts as refused, so the dialler is not left with a link that
    // nobody serves.
    if (!taken_) refuse();
  }
  std::string protocol() const override { return protocol_; }
  asio::awaitable<Result<std::shared_ptr<Connection>>> accept() override {
    taken_ = true;
    return on_strand(net_->strand,
                     [net = net_, link = link_]() -> asio::awaitable<Result<std::shared_ptr<Connection>>> {
                       // The dialler may have closed, or the link been severed, while the offer
                       // waited.
                       if (link->ended[1]) co_return std::unexpected(*link->ended[1]);
                       co_return std::shared_ptr<Connection>(std::make_shared<MemConnection>(net, link, 1));
                     });
  }
  void refuse() override {
    taken_ = true;
    asio::post(net_->strand, [link = link_] { close_link(*link, 1, 0, "connection refused"); });
  }

 private:
  std::shared_ptr<NetState> net_;
  std::shared_ptr<Link> link_;
  std::string protocol_;
  bool taken_ = false;
};

// Closes an endpoint once, on the strand: it frees the key, ends every link and wakes the waiters.
// The handle's destructor calls it as well, which does nothing after an explicit close.
void close_endpoint(NetState& net, EpState& ep, std::uint64_t code, std::string_view reason) {
  if (ep.closed) return;
  ep.closed = true;
  {
    std::lock_guard lk(net.mu);
    auto it = net.endpoints.find(ep.key);
    // As soon as `closed` is set, a new endpoint may register under the same key, so the entry is
    // removed only if it still belongs to this one.
    if (it != net.endpoints.end() && it->second.lock().get() == &ep) net.endpoints.erase(it);
  }
  for (auto& w : ep.links) {
    auto l = w.lock();
    if (!l) continue;
    // An endpoint that dialled itself holds both sides and closes as side 0.
    int side = l->ep[0].lock().get() == &ep ? 0 : 1;
    close_link(*l, side, code, reason);
  }
  for (auto& l : ep.backlog) close_link(*l, 1, code, reason);
  ep.backlog.clear();
  ep.links.clear();
  // Pending accepts see the closed flag. The network's signal then wakes waiting dials, both those
  // made by this endpoint and those aimed at it.
  ep.signal.notify();
  net.signal.notify();
}

// The public handle. The key, protocols and lookup are set before it exists and not changed
// afterwards, so they are read without the strand.
class MemEndpoint final : public Endpoint {
 public:
  MemEndpoint(std::shared_ptr<NetState> net, std::shared_ptr<EpState> ep) : net_(std::move(net)), ep_(std::move(ep)) {}
  ~MemEndpoint() override {
    asio::post(net_->strand, [net = net_, ep = ep_] { close_endpoint(*net, *ep, 0, "endpoint closed"); });
  }
  EndpointKey key() const override { return ep_->key; }
  std::vector<std::string> protocols() const override { return ep_->protocols; }
  std::shared_ptr<AddressLookup> address_lookup() const override { return ep_->lookup; }

  // Finds the target in the network's table by key; the address lookup plays no part. It succeeds
  // as soon as the link is in the target's backlog, without waiting for the target to accept.
  asio::awaitable<Result<std::shared_ptr<Connection>>> dial(const EndpointKey& key,
                                                            std::string_view protocol) override {
    return on_strand(net_->strand,
                     [net = net_, ep = ep_, key,
                      protocol = std::string(protocol)]() -> asio::awaitable<Result<std::shared_ptr<Connection>>> {
                       co_await no_throw_on_cancel();
                       if (protocol.empty()) co_return std::unexpected(text::empty_protocol());
                       std::shared_ptr<EpState> target;
                       for (;;) {
                         if (ep->closed) co_return std::unexpected(text::endpoint_closed());
                         bool reachable;
                         {
                           std::lock_guard lk(net->mu);
                           auto it = net->endpoints.find(key);
                           // Looked up afresh on each round, because the target can close or be
                           // replaced while the dial waits.
                           target = it == net->endpoints.end() ? nullptr : it->second.lock();
                           reachable = !net->unreachable.contains(key);
                         }
                         // An absent target fails at once; only an open but unreachable one is
                         // waited for.
                         if (!target || target->closed) co_return std::unexpected(text::no_address(key));
                         if (reachable) break;
                         if (co_await cancel_requested()) co_return std::unexpected(text::cancelled());
                         co_await net->signal.wait();
                       }
                       if (std::find(target->protocols.begin(), target->protocols.end(), protocol) ==
                           target->protocols.end())
                         co_return std::unexpected(text::protocol_refused(protocol));
                       // With a backlog of 2 and two links waiting, the third dial fails; a
                       // backlog of 0 refuses every dial.
                       if (target->backlog.size() >= target->config.accept_backlog)
                         co_return std::unexpected(text::backlog_full());
                       auto link = std::make_shared<Link>(net->strand);
                       link->protocol = protocol;
                       link->keys[0] = ep->key;
                       link->keys[1] = target->key;
                       link->ep[0] = ep;
                       link->ep[1] = target;
                       // Limits cross over: how many streams a side may open is set by its peer's
                       // configuration, while the windows below come from the side that receives
                       // the data.
                       link->max_streams[0] = target->config.max_streams;
                       link->max_streams[1] = ep->config.max_streams;
                       link->window[0] = ep->config.stream_window;
                       link->window[1] = target->config.stream_window;
                       ep->links.push_back(link);
                       target->links.push_back(link);
                       // Expired entries are pruned on each dial, so these lists do not grow with
                       // every connection ever made.
                       std::erase_if(ep->links, [](auto& w) { return w.expired(); });
                       std::erase_if(target->links, [](auto& w) { return w.expired(); });
                       target->backlog.push_back(link);
                       target->signal.notify();
                       co_return std::shared_ptr<Connection>(std::make_shared<MemConnection>(net, link, 0));
                     });
  }

  asio::awaitable<Result<std::unique_ptr<Incoming>>> accept() override {
    return on_strand(net_->strand, [net = net_, ep = ep_]() -> asio::awaitable<Result<std::unique_ptr<Incoming>>> {
      co_await no_throw_on_cancel();
      for (;;) {
        if (ep->closed) co_return std::unexpected(text::endpoint_closed());
        if (!ep->backlog.empty()) {
          auto link = std::move(ep->backlog.front());
          ep->backlog.pop_front();
          // From here the offer owns the link, and dropping it refuses the connection.
          co_return std::unique_ptr<Incoming>(std::make_unique<MemIncoming>(net, link));
        }
        if (co_await cancel_requested()) co_return std::unexpected(text::cancelled());
        co_await ep->signal.wait();
      }
    });
  }

  asio::awaitable<void> close(std::uint64_t code, std::string_view reason) override {
    // Not a coroutine itself: a temporary lambda inside co_await is miscompiled by g++ 12.
    return on_strand(net_->strand, [net = net_, ep = ep_, code, why = std::string(reason)]() -> asio::awaitable<void> {
      close_endpoint(*net, *ep, code, why);
      co_return;
    });
  }

 private:
  std::shared_ptr<NetState> net_;
  std::shared_ptr<EpState> ep_;
};

}  // namespace

MemoryNetwork::MemoryNetwork(std::shared_ptr<State> state) : state_(std::move(state)) {}
MemoryNetwork::~MemoryNetwork() = default;

std::shared_ptr<MemoryNetwork> MemoryNetwork::create(asio::any_io_executor executor) {
  return std::shared_ptr<MemoryNetwork>(new MemoryNetwork(std::make_shared<State>(executor)));
}

Result<std::shared_ptr<Endpoint>> MemoryNetwork::make_endpoint(const SecretKey& secret,
                                                               std::vector<std::string> protocols,
                                                               MemoryConfig config) {
  // The arguments are checked before anything is registered, so a failure here leaves the network
  // unchanged.
  if (protocols.empty()) return std::unexpected(text::no_protocols());
  for (auto& p : protocols)
    if (p.empty() || p.size() > 255) return std::unexpected(text::bad_protocol(p));
  // With a zero window no write could ever progress, and with a zero stream limit the peer's open
  // would wait until the link ended.
  if (config.stream_window == 0 || config.max_streams == 0)
    return fail(ErrorKind::InvalidArgument, "The stream window and the stream limit must be above zero.");
  auto ep = std::make_shared<EpState>(state_->strand);
  ep->key = public_key_of(secret);
  ep->protocols = std::move(protocols);
  ep->config = config;
  ep->lookup = AddressLookup::create();
  bool taken = false;
  {
    std::lock_guard lk(state_->mu);
    // A key seen for the first time gets an empty entry here, which locks to null and is then
    // taken over. The check and the claim share one lock, so two calls with the same secret cannot
    // both succeed.
    auto& slot = state_->endpoints[ep->key];
    auto existing = slot.lock();
    if (existing && !existing->closed) taken = true;
    else slot = ep;
  }
  if (taken)
    return fail(ErrorKind::InvalidArgument,
                "An endpoint with the key " + ep->key.to_hex() + " is already open on this network.");
  return std::shared_ptr<Endpoint>(std::make_shared<MemEndpoint>(state_, ep));
}

// Affects dials only; links that already exist keep working.
void MemoryNetwork::set_reachable(const EndpointKey& key, bool reachable) {
  {
    std::lock_guard lk(state_->mu);
    if (reachable) state_->unreachable.erase(key);
    else state_->unreachable.insert(key);
  }
  // The table changes at once on the caller's thread, but the signal may be used only on the
  // strand, so the wake-up is posted.
  asio::post(state_->strand, [s = state_] { s->signal.notify(); });
}

// Simulates a lost connection: every link of the endpoint ends with the same error on both sides,
// while the endpoint stays open and can dial and accept again. It takes effect when the posted
// handler runs, and an unknown key is ignored.
void MemoryNetwork::sever(const EndpointKey& key) {
  asio::post(state_->strand, [s = state_, key] {
    std::shared_ptr<EpState> ep;
    {
      std::lock_guard lk(s->mu);
      auto it = s->endpoints.find(key);
      if (it != s->endpoints.end()) ep = it->second.lock();
    }
    if (!ep) return;
    for (auto& w : ep->links)
      if (auto l = w.lock()) end_link(*l, 0, text::lost(), text::lost());
  });
}

}  // namespace vorn::peernet

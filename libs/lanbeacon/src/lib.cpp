// The front door of LAN discovery: `spawn` and the handle.

#include <atomic>

#include "actors.hpp"

namespace vorn::lanbeacon {

namespace actor {

// One counter serves the whole process, so several services never share a number. The first number
// is 1, and the atomic increment allows calls from different threads.
ActorId next_actor_number() {
  static std::atomic<ActorId> counter{0};
  return ++counter;
}

// Puts the runtime name and number in parentheses: with given sender and number 3 the text is
// sender(, then kRuntimeName, then /3).
std::string full_name(std::string_view given, ActorId number) {
  return std::string(given) + "(" + std::string(kRuntimeName) + "/" + std::to_string(number) + ")";
}

}  // namespace actor

namespace {

constexpr std::string_view kTarget = "lanbeacon";
constexpr std::size_t kMaxPeerId = 57;

std::string list_text(const std::vector<IpAddress>& list) {
  std::string s = "[";
  for (std::size_t i = 0; i < list.size(); ++i) s += (i ? ", " : "") + list[i].to_string();
  return s + "]";
}

// Checks everything that can be wrong with the configured names before any actor starts, in the
// order service, peer ID, then both joined. It returns only the service name.
std::expected<dns::Name, DiscoveryError> check_names(const DiscoveryConfig& config) {
  std::string why;
  const std::string service_text = service_name_text(config.name, config.protocol);
  auto service = dns::Name::parse(service_text, &why);
  if (!service) {
    return std::unexpected(DiscoveryError{DiscoveryError::Kind::ServiceName,
                                          "Cannot construct service name from name '" + config.name +
                                              "' and protocol '" + std::string(protocol_text(config.protocol)) + "'",
                                          why, std::nullopt});
  }
  auto id = dns::Name::parse(config.peer_id, &why);
  // The limit of 57 bytes applies to the whole text and is stricter than the 63 bytes of a label:
  // a 58-byte ID without dots parses well but is refused here. In that case parse left no reason,
  // so why is set by hand.
  if (!id || config.peer_id.size() > kMaxPeerId) {
    if (id) why = "peer ID longer than 57 bytes";
    return std::unexpected(DiscoveryError{DiscoveryError::Kind::PeerId,
                                          "Cannot construct name from peer ID " + config.peer_id, why, std::nullopt});
  }
  // Only the test counts and the joined name is dropped: two names that are valid alone may exceed
  // 255 bytes together.
  if (!id->append(*service, &why)) {
    return std::unexpected(DiscoveryError{DiscoveryError::Kind::InstanceName,
                                          "Cannot append service name '" + service->to_string() + "' to peer ID", why,
                                          std::nullopt});
  }
  return *service;
}

}  // namespace

// An empty list in the config means the local adapters are asked, so it cannot be used to request
// no interfaces at all.
std::vector<IpAddress> interface_list(const DiscoveryConfig& config) {
  if (!config.interfaces.empty()) return config.interfaces;
  return local_interface_addresses();
}

DiscoveryHandle::DiscoveryHandle(runtime::JoinHandle<void> task, actor::Ref<guardian::Input> guardian,
                                 std::shared_ptr<detail::CallbackGate> gate,
                                 runtime::watch::Receiver<std::optional<std::string>> ended)
    : task_(std::move(task)), guardian_(std::move(guardian)), gate_(std::move(gate)), ended_(std::move(ended)) {}

DiscoveryHandle& DiscoveryHandle::operator=(DiscoveryHandle&& o) noexcept {
  // Without this test a self-assignment would stop the handle's own service.
  if (this != &o) {
    // The old service has to be stopped while its task and gate are still here; the assignments
    // below overwrite them.
    stop();
    task_ = std::move(o.task_);
    guardian_ = std::move(o.guardian_);
    gate_ = std::move(o.gate_);
    ended_ = std::move(o.ended_);
  }
  return *this;
}

DiscoveryHandle::~DiscoveryHandle() { stop(); }

// Closes the gate before aborting the task, so the callback is shut off without depending on how
// soon the abort takes effect. A second call finds no gate and skips that part.
void DiscoveryHandle::stop() {
  if (gate_) {
    std::lock_guard lk(gate_->mu);  // waits for a callback call in progress
    gate_->open = false;
  }
  if (task_.valid()) task_.abort();
  // Comes after the inner block so that the lock is released first; this may be the last share of
  // the gate, and its mutex must not be destroyed while locked.
  gate_.reset();
}

// This and the methods below only queue a request and return at once; the guardian acts on it
// later. The result of the send is discarded, so the caller is not told whether it was queued.
void DiscoveryHandle::remove_all() { (void)guardian_.try_send(update::RemoveAll{}); }
void DiscoveryHandle::remove_port(std::uint16_t port) { (void)guardian_.try_send(update::RemovePort{port}); }
void DiscoveryHandle::remove_address(IpAddress address) { (void)guardian_.try_send(update::RemoveAddress{address}); }
void DiscoveryHandle::add_addresses(std::uint16_t port, std::vector<IpAddress> addresses) {
  (void)guardian_.try_send(update::AddAddresses{port, std::move(addresses)});
}
std::optional<TxtAttributeError> DiscoveryHandle::set_txt_attribute(std::string name,
                                                                    std::optional<std::string> value) {
  // The check happens here because the guardian sends no answer back: a refusal must be found
  // before the request is queued. An empty result means the attribute passed the check, not that
  // it is already announced.
  if (auto refused = check_txt_attribute(name, value)) return refused;
  (void)guardian_.try_send(update::SetTxtAttribute{std::move(name), std::move(value)});
  return std::nullopt;
}
void DiscoveryHandle::remove_txt_attribute(std::string name) {
  (void)guardian_.try_send(update::RemoveTxtAttribute{std::move(name)});
}
// Opening the socket happens later in the guardian, which only logs a failure and ignores an IPv6
// address.
void DiscoveryHandle::add_interface(IpAddress address) { (void)guardian_.try_send(guardian::AddInterface{address}); }
void DiscoveryHandle::remove_interface(IpAddress address) {
  (void)guardian_.try_send(guardian::RemoveInterface{address});
}

namespace {
asio::awaitable<std::string> wait_ended(runtime::watch::Receiver<std::optional<std::string>> rx) {
  for (;;) {
    // Looks at the current value before waiting, so a reason stored before this call is returned
    // without waiting for another change.
    if (auto v = rx.value()) co_return *v;
    auto changed = co_await rx.changed();
    if (!changed) {
      // The sending side is gone, but it may have stored a reason just before, so the value is
      // read once more. The fixed text covers an end without any reason, which is how a guardian
      // ends when it is aborted before a child's notice.
      if (auto v = rx.value()) co_return *v;
      co_return std::string("LAN discovery ended");
    }
  }
}
}  // namespace

// Passes a copy of the receiver into the coroutine, so the awaitable does not refer to this handle
// and may outlive it.
asio::awaitable<std::string> DiscoveryHandle::ended() const { return wait_ended(ended_); }

namespace {

std::expected<DiscoveryHandle, DiscoveryError> start_guardian(DiscoveryConfig config, Sockets sockets,
                                                              dns::Name service, runtime::Handle rt) {
  auto [ended_tx, ended_rx] = runtime::watch::channel<std::optional<std::string>>(std::nullopt);
  auto shared =
      std::make_shared<GuardianShared>(GuardianShared{std::make_shared<detail::CallbackGate>(), std::move(ended_tx)});
  // Copied out now because shared is moved into the body below; handle and updater must hold the
  // same gate for stop() to work.
  auto gate = shared->gate;
  // The lambda is mutable because it moves its captures on into run_guardian, so it can be run
  // only once.
  actor::Body<guardian::Input> body = [config = std::move(config), sockets = std::move(sockets),
                                       service = std::move(service),
                                       shared = std::move(shared)](actor::Cell<guardian::Input> c) mutable {
    return run_guardian(std::move(c), std::move(config), std::move(sockets), std::move(service), std::move(shared));
  };
  auto [ref, task] =
      actor::start<guardian::Input>(rt, "guardian", actor::kMailboxCapacity, std::move(body), std::nullopt);
  return DiscoveryHandle(std::move(task), std::move(ref), std::move(gate), std::move(ended_rx));
}

}  // namespace

std::expected<DiscoveryHandle, DiscoveryError> spawn(DiscoveryConfig config, runtime::Handle rt) {
  // Has to be computed before config is moved into start_guardian at the end.
  const std::vector<IpAddress> interfaces = interface_list(config);
  log::debug(kTarget, "", "mDNS IPv4 interfaces", {{"interfaces", list_text(interfaces)}});
  auto sockets = create_sockets(rt, config.family_mode, interfaces);
  if (!sockets) {
    // The error carries the socket error's text, the system's message for the cause, and the whole
    // SocketError for callers that want its kind.
    return std::unexpected(DiscoveryError{DiscoveryError::Kind::Socket, sockets.error().text(),
                                          sockets.error().os_error.message(), sockets.error()});
  }
  log::trace(kTarget, "", "created new sockets", {{"sockets", sockets->debug_string()}});
  auto service = check_names(config);
  if (!service) return std::unexpected(service.error());  // the sockets close here
  return start_guardian(std::move(config), std::move(*sockets), std::move(*service), std::move(rt));
}

// Uses the given sockets as they are: config.interfaces and config.family_mode are not consulted
// here to open any. If the names are refused, this function's shares of the sockets are released
// on return, while handles the caller kept stay open.
std::expected<DiscoveryHandle, DiscoveryError> spawn_with_sockets(DiscoveryConfig config, Sockets sockets,
                                                                  runtime::Handle rt) {
  auto service = check_names(config);
  if (!service) return std::unexpected(service.error());
  return start_guardian(std::move(config), std::move(sockets), std::move(*service), std::move(rt));
}

}  // namespace vorn::lanbeacon

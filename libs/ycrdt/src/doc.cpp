// The public Doc API over the engine in internal.hpp.
#include "internal.hpp"

namespace vorn::ycrdt {

using namespace detail;

Doc::Doc(std::uint32_t client_id, DocOptions options) : impl_(std::make_unique<DocImpl>(client_id, options)) {}
Doc::~Doc() = default;
// The engine is held by unique_ptr, so moving a Doc leaves the DocImpl at the same address and the
// raw pointers given to TextRef and MapRef still point at it. The moved-from Doc holds null, and
// its other methods dereference that pointer.
Doc::Doc(Doc&&) noexcept = default;
Doc& Doc::operator=(Doc&&) noexcept = default;

std::uint32_t Doc::client_id() const { return static_cast<std::uint32_t>(impl_->client); }

TextRef Doc::get_text(std::string_view name) { return TextRef(impl_.get(), impl_->root(name)); }
MapRef Doc::get_map(std::string_view name) { return MapRef(impl_.get(), impl_->root(name)); }

void Doc::transact(const std::function<void()>& fn) { impl_->with_txn(true, fn); }

StateVector Doc::state_vector() const { return impl_->state_vector(); }

Bytes Doc::encode_state_vector() const {
  Writer w;
  write_state_vector(w, impl_->state_vector());
  // The buffer is a member of w, not a local of its own, so without the move it would be copied.
  return std::move(w.buf);
}

Result<Bytes> Doc::encode_state_as_update(const Bytes& encoded_state_vector) const {
  try {
    StateVector sv;
    // Empty input skips the reader and leaves sv empty, standing for a peer that has nothing yet.
    if (!encoded_state_vector.empty()) {
      Reader r(encoded_state_vector);
      sv = read_state_vector(r);
    }
    return impl_->encode_state_as_update(sv);
  } catch (const DecodeError& e) {
    // Only DecodeError becomes a failed Result; other exceptions reach the caller.
    return Result<Bytes>::failure(e.message);
  }
}

Status Doc::apply_update(const Bytes& update) {
  return guarded([&] {
    impl_->apply(update, false);
    return Status{};
  });
}

Status Doc::restore_saved_state(const Bytes& state) {
  return guarded([&] {
    impl_->apply(state, true);
    return Status{};
  });
}

bool Doc::has_pending() const { return impl_->pending.has_value() || impl_->pending_ds.has_value(); }
Bytes Doc::pending_structs_update() const { return impl_->pending ? impl_->pending->encode() : Bytes{}; }
Bytes Doc::pending_delete_set_update() const { return impl_->pending_ds ? impl_->pending_ds->encode() : Bytes{}; }

SubscriptionId Doc::observe_updates(UpdateObserver fn) {
  // Both observer lists draw ids from this one counter, so an id occurs in one list at most and
  // unobserve can search both without being told the kind.
  SubscriptionId id = impl_->next_sub++;
  impl_->update_observers.emplace_back(id, std::move(fn));
  return id;
}

SubscriptionId Doc::observe_map(std::string_view name, MapObserver fn) {
  SubscriptionId id = impl_->next_sub++;
  impl_->map_observers.push_back({id, impl_->root(name), std::move(fn)});
  return id;
}

// An id found in neither list changes nothing.
void Doc::unobserve(SubscriptionId id) {
  std::erase_if(impl_->update_observers, [&](auto& p) { return p.first == id; });
  std::erase_if(impl_->map_observers, [&](auto& o) { return o.id == id; });
}

}  // namespace vorn::ycrdt

// ycrdt: a CRDT engine whose documents, updates and state vectors are byte-compatible with
// Yjs (version-1 update encoding, yjs 13.6).
//
// What it offers:
//   * Doc: a document with a client id (below 2^32), root texts and root maps, transactions,
//     garbage collection of deleted content (always on, as in Yjs by default).
//   * Text editing in UTF-8 byte offsets. Inside the document, clocks and item lengths count
//     UTF-16 code units exactly as Yjs does ("😀" advances a clock by 2, the API counts 4 bytes).
//     An offset inside a UTF-8 sequence is refused, so a character is never split.
//   * Maps of string values (other value kinds that peers write are kept and re-encoded).
//   * Version-1 updates: encode the whole state or the difference against a state vector,
//     apply updates in any order (structs and deletions that wait for missing history are
//     kept as pending and included in the whole-state encoding), merge updates, diff an
//     update against a state vector.
//   * Observers: every transaction's encoded update, and per-key changes of a root map with
//     the value before and after the transaction.
//
// Rich text: formatting marks and embeds that peers write are kept and re-encoded, but local
// inserts do not take part in Yjs's formatting bookkeeping (they skip deleted items only), so
// a local insert next to a formatting mark may place its item differently from what a Yjs
// editor would. The texts of this system carry no formatting.
//
// Threading: a Doc is not thread-safe; use it from one thread at a time.
// Errors are values: functions that can fail on outside input return Status or Result<T>;
// nothing here throws. The library keeps these two types of its own instead of std::expected
// because it is also built by clang-14 for the libFuzzer target, and clang-14 with libstdc++ 12
// has no <expected>.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::ycrdt {

using Bytes = std::vector<std::uint8_t>;

// Outcome of an operation that returns nothing: ok, or an error sentence.
class [[nodiscard]] Status {
 public:
  Status() = default;
  static Status failure(std::string message) {
    Status s;
    s.error_ = std::move(message);
    s.failed_ = true;
    return s;
  }
  bool ok() const { return !failed_; }
  explicit operator bool() const { return !failed_; }
  const std::string& error() const { return error_; }

 private:
  std::string error_;
  bool failed_ = false;
};

// Outcome of an operation that returns a value: the value, or an error sentence.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  static Result failure(std::string message) {
    Result r;
    r.error_ = std::move(message);
    return r;
  }
  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return value_.has_value(); }
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  const std::string& error() const { return error_; }

 private:
  Result() = default;
  std::optional<T> value_;
  std::string error_;
};

// A state vector: for each client id the next clock expected from it.
// Kept sorted by descending client id (the order in which Yjs writes it).
using StateVector = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// One changed entry of a root map within one transaction.
struct KeyChange {
  std::string key;
  // Whether the key held a live entry before / after the transaction (of any value kind).
  bool old_present = false;
  bool new_present = false;
  // The entry's text value before / after; nullopt when absent or not a string.
  std::optional<std::string> old_value;
  std::optional<std::string> new_value;
};

// What observers learn about the transaction that called them.
struct TransactionInfo {
  bool local = true;  // false for transactions that applied an update
};

using UpdateObserver = std::function<void(const Bytes& update, const TransactionInfo&)>;
using MapObserver = std::function<void(const std::vector<KeyChange>& changes, const TransactionInfo&)>;
using SubscriptionId = std::uint64_t;

namespace detail {
struct DocImpl;
struct Branch;
}  // namespace detail

class Doc;

// Settings of a document.
struct DocOptions {
  // Structs that wait for missing history (pending structs) are kept up to these limits: a
  // number of structs, and their encoded size in bytes (the structs themselves, without the
  // few bytes of section headers). Past them an update's waiting structs are refused (see
  // Doc::apply_update); a later sync brings them again, as they are not in the state vector.
  std::size_t max_pending_structs = 200000;
  std::size_t max_pending_bytes = std::size_t{64} << 20;
};

// Handle to a root text of a document ("content" for text documents). Cheap to copy; valid
// as long as its Doc lives. Offsets and lengths are UTF-8 byte counts.
class TextRef {
 public:
  // Inserts `text` (valid UTF-8) at byte `offset`. Fails when the offset is past the end,
  // falls inside a UTF-8 sequence, or the text is not valid UTF-8, and when the document's own
  // client has no clocks left for it (see Doc). Runs in the open transaction, or in a
  // transaction of its own.
  Status insert(std::uint64_t offset, std::string_view text);
  // Removes `length` bytes starting at byte `offset`. Both ends must be character
  // boundaries within the text.
  Status remove(std::uint64_t offset, std::uint64_t length);
  // The visible text (string content only, as Yjs's toString).
  std::string to_string() const;
  // Length of the visible text in UTF-8 bytes / in UTF-16 code units (Yjs's length).
  std::uint64_t byte_length() const;
  std::uint64_t utf16_length() const;

 private:
  friend class Doc;
  TextRef(detail::DocImpl* doc, detail::Branch* branch) : doc_(doc), branch_(branch) {}
  detail::DocImpl* doc_;
  detail::Branch* branch_;
};

// Handle to a root map of a document ("board", "board-rev", "board-conflicts").
class MapRef {
 public:
  // Sets `key` to the string `value` (a Yjs ContentAny holding a string, as `map.set(k, "..")`).
  // Fails, as an insert does, when the own client has no clock left.
  Status set(std::string_view key, std::string_view value);
  // The string value of a live entry; nullopt when the key is absent or holds another kind.
  std::optional<std::string> get(std::string_view key) const;
  // Whether a live entry exists for the key (of any value kind).
  bool contains(std::string_view key) const;
  // Removes the entry (nothing happens when there is none).
  void remove(std::string_view key);
  // Live entries sorted by key; values that are not strings are left out.
  std::vector<std::pair<std::string, std::string>> entries() const;
  // Keys of all live entries (any value kind), sorted.
  std::vector<std::string> keys() const;
  std::size_t size() const;

 private:
  friend class Doc;
  MapRef(detail::DocImpl* doc, detail::Branch* branch) : doc_(doc), branch_(branch) {}
  detail::DocImpl* doc_;
  detail::Branch* branch_;
};

class Doc {
 public:
  // Every local edit is recorded under `client_id`. Unlike Yjs, the id is never changed
  // behind the caller's back when an update carries structs of the same id (a device that
  // restores its own saved state must keep its id).
  // Clocks are JavaScript safe integers: a struct ends at 2^53-1 at most. The own client's
  // next clock is kept below that limit, so that every state this document encodes decodes
  // again, also under its own id; a local edit that would reach it fails with an error.
  explicit Doc(std::uint32_t client_id, DocOptions options = {});
  ~Doc();
  Doc(Doc&&) noexcept;
  Doc& operator=(Doc&&) noexcept;
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;

  std::uint32_t client_id() const;

  // Root types: created on first use, and also when an update names them.
  TextRef get_text(std::string_view name);
  MapRef get_map(std::string_view name);

  // Runs `fn` in one transaction: all edits made inside it produce one update and one round
  // of observer calls. Nested calls join the outer transaction. Observers run after the
  // transaction has finished and may start transactions of their own.
  void transact(const std::function<void()>& fn);

  // The state vector and its version-1 encoding (descending client id).
  StateVector state_vector() const;
  Bytes encode_state_vector() const;

  // The whole state as one version-1 update (when `state_vector` is empty or absent), or what
  // a peer with that encoded state vector is missing. Pending structs and pending deletions
  // are merged in, as Yjs does. Fails only on a malformed state vector.
  Result<Bytes> encode_state_as_update(const Bytes& encoded_state_vector = {}) const;

  // Applies a version-1 update in one (remote) transaction. Parts whose history is missing
  // stay pending until it arrives. A malformed update is refused with an error and leaves
  // the document unchanged; so is one whose structs of this document's own client id end past
  // the clock 2^52: the own client's clocks from there up to 2^53-1 are kept for its local
  // edits, so that no update can leave it without room. When the structs that would wait
  // pass the pending limits of DocOptions, they are dropped and an error says so; the parts
  // of the update that could be applied stay applied.
  Status apply_update(const Bytes& update);
  // The same for a state this device saved itself: its own structs may also use the clocks
  // kept for local edits (they made them), up to 2^53-1 exclusive. Never for bytes a peer sent.
  Status restore_saved_state(const Bytes& state);

  // True while the document holds pending structs or a pending delete set.
  bool has_pending() const;
  // Encoded pending parts (empty when there are none), for inspection.
  Bytes pending_structs_update() const;
  Bytes pending_delete_set_update() const;

  // Observers. The update observer gets the encoded update of every transaction that changed
  // something (local edits and applied updates). The map observer gets the changed keys of
  // the root map `name` with their values before and after the transaction.
  SubscriptionId observe_updates(UpdateObserver fn);
  SubscriptionId observe_map(std::string_view name, MapObserver fn);
  void unobserve(SubscriptionId id);

 private:
  std::unique_ptr<detail::DocImpl> impl_;
};

// Merges version-1 updates into one, as Y.mergeUpdates does.
Result<Bytes> merge_updates(const std::vector<Bytes>& updates);
// What of `update` a peer with the encoded state vector lacks, as Y.diffUpdate does.
Result<Bytes> diff_update(const Bytes& update, const Bytes& encoded_state_vector);
// The state vector of the structs an update holds, as Y.encodeStateVectorFromUpdate does.
Result<Bytes> encode_state_vector_from_update(const Bytes& update);
// Decodes / encodes a version-1 state vector.
Result<StateVector> decode_state_vector(const Bytes& encoded);
Bytes encode_state_vector(const StateVector& sv);
// Checks that an update decodes completely (structs, contents and delete set).
Status validate_update(const Bytes& update);

}  // namespace vorn::ycrdt

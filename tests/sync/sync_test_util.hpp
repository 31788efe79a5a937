/*
 * Gives the sync tests a temporary space folder, manifest helpers, one shared runtime and two
 * in-memory stream halves. A test hands a coroutine to `run`, which blocks the calling thread on
 * the shared runtime and turns an error result into an exception. The stream halves finish without
 * waiting on a peer, so code that reads or writes a stream can be driven over fixed bytes, with
 * one chosen write made to fail.
 */
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "paths.hpp"
#include "peernet/peernet.hpp"
#include "runtime/runtime.hpp"
#include "support/events.hpp"
#include "support/test_support.hpp"
#include "sync/session/crdt_actor.hpp"
#include "sync/wire/protocol_core.hpp"
#include "util/json.hpp"
#include "workspace/manifest.hpp"

namespace vorn::sync::test {

namespace fs = std::filesystem;

// A space folder with its ".vorn/states" folder.
struct TempSpace : ::vorn::test::TempDir {
  TempSpace() : ::vorn::test::TempDir("vorn-sync") { (void)paths::ensure_states_dir(path()); }
  fs::path operator/(std::string_view rel) const { return path() / rel; }
  fs::path sidecar(std::string_view id) const { return path() / ".vorn" / "states" / (std::string(id) + ".crdt"); }
};

using ::vorn::test::read_all;
using ::vorn::test::write_all;

// A failed load and a load that yields no manifest both come back as a default manifest, so a
// caller cannot tell them apart.
inline workspace::SpaceManifest manifest_of(const fs::path& root) {
  auto m = workspace::SpaceManifest::load(root);
  if (!m || !*m) return {};
  return **m;
}
inline void save_manifest(const fs::path& root, const workspace::SpaceManifest& m) {
  // Named so that it lives to the end of the function and spans the save; an unnamed temporary
  // would be gone before it.
  auto lock = workspace::ManifestLock::acquire(root);
  (void)m.save(root);
}

using ::vorn::test::EventLog;

// One runtime per test binary, on the real clock.
inline runtime::Runtime& test_runtime() {
  // Built on the first call and shared by later ones; `value()` throws if the runtime cannot be
  // created.
  static auto rt = runtime::Runtime::create({.worker_threads = 4, .blocking_threads = 0, .clock = nullptr}).value();
  return *rt;
}
template <class T>
T run(asio::awaitable<T> aw) {
  auto r = test_runtime().block_on(std::move(aw));
  if (!r) throw std::runtime_error(r.error().message);
  return std::move(*r);
}
// Separate from the template because there is no value to move out; overload resolution prefers it
// for `awaitable<void>`.
inline void run(asio::awaitable<void> aw) {
  auto r = test_runtime().block_on(std::move(aw));
  if (!r) throw std::runtime_error(r.error().message);
}

// A send half that records what was written and can fail on the n-th write.
class RecordingSend : public peernet::SendStream {
 public:
  WireBytes written;
  int writes = 0;
  // Counts from 0: with 2, two writes are recorded and the third fails. The default -1 matches no
  // write.
  int fail_at = -1;
  std::uint64_t id() const override { return 0; }
  asio::awaitable<peernet::Result<void>> write_all(std::span<const std::uint8_t> data) override {
    // The counter moves on for the failing write too, so a later write is recorded again.
    if (writes++ == fail_at) co_return peernet::fail(peernet::ErrorKind::StreamStopped, "the peer stopped reading");
    written.insert(written.end(), data.begin(), data.end());
    co_return peernet::Result<void>{};
  }
  asio::awaitable<peernet::Result<void>> finish() override { co_return peernet::Result<void>{}; }
  void reset(std::uint64_t) override {}
};

// A receive half over fixed bytes; it remembers the largest buffer a read asked for.
class BufferRecv : public peernet::RecvStream {
 public:
  explicit BufferRecv(WireBytes b) : bytes(std::move(b)) {}
  WireBytes bytes;
  std::size_t pos = 0;
  // Raised by `read_exact` alone, and before its length check, so a request longer than the
  // remaining bytes counts as well.
  std::size_t largest_read = 0;
  std::uint64_t id() const override { return 0; }
  asio::awaitable<peernet::Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    // Once the bytes are used up this is 0, which is how the end of the stream shows here.
    std::size_t n = std::min(buffer.size(), bytes.size() - pos);
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(pos), n, buffer.begin());
    pos += n;
    co_return n;
  }
  asio::awaitable<peernet::Result<void>> read_exact(std::span<std::uint8_t> buffer) override {
    largest_read = std::max(largest_read, buffer.size());
    // `pos` stays within `bytes.size()`, so the subtraction cannot wrap. A read that is too long
    // consumes nothing.
    if (bytes.size() - pos < buffer.size())
      co_return peernet::fail(peernet::ErrorKind::StreamEnded, "the stream ended early");
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(pos), buffer.size(), buffer.begin());
    pos += buffer.size();
    co_return peernet::Result<void>{};
  }
  asio::awaitable<peernet::Result<std::vector<std::uint8_t>>> read_to_end(std::size_t) override {
    co_return peernet::fail(peernet::ErrorKind::Io, "unused");
  }
  void stop(std::uint64_t) override {}
};

}  // namespace vorn::sync::test

// Writes the seed corpus of fuzz_sync_protocol: one encoded message of each kind (with its
// optional fields and trailer sections filled in), and one inside a trace envelope.
//   sync_seeds <folder>
#include <cstdio>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "sync/wire/protocol_core.hpp"

namespace {

using namespace vorn::sync;
using M = SyncMessage;

// Every byte is the same, so different arguments give different hashes and each is easy to spot in
// a dump of a seed.
Hash32 filled(std::uint8_t v) {
  Hash32 h{};
  h.fill(v);
  return h;
}

// main refuses to write anything unless each alternative of SyncMessage::Variant occurs here at
// least once, so a new message kind needs an entry. A kind may occur more than once.
std::vector<SyncMessage> one_of_each() {
  // The id matches the one in the RenameEntry below, so the manifest's sections refer to the same
  // file.
  FileManifestEntry file{"notes/a.md", filled(1), 12, filled(2), std::string("abcd1234-0000000001")};
  // Covers the other shape of an entry: zero hashes, size 0 and no id.
  FileManifestEntry folder{"notes/", {}, 0, {}, std::nullopt};
  return {
      M::PinChallenge{filled(9)},
      M::PinResponse{true},
      M::SpaceHello{"space-1", "Plans", 3, 4096, filled(5), filled(6)},
      M::SpaceHelloReply{true, filled(8)},
      M::FileStateVector{"a.md", {1, 2, 3}},
      M::FileUpdate{"a.md", {1, 1, 200, 1, 0, 4, 1, 4, 116, 101, 120, 116, 1, 104, 0}},
      M::FileCreated{"a.md", {'h', 'i'}, std::string("id-1"), WireBytes{0, 0}},
      M::FileDeleted{"a.md", WireBytes(32, 4)},
      M::Delta{"b/c.md", {9, 8}, std::string("id-2")},
      M::GuestHello{},
      M::Awareness{"a.md", {1, 2, 3, 4}},
      M::FileRenamed{"a.md", "b.md", std::string("id-3")},
      M::FolderRenamed{"x", "y"},
      M::FolderDeleted{"x"},
      M::FolderCreated{"x/y"},
      M::SyncOpaqueUpdate{"big.bin", {filled(1), filled(2)}},
      M::SyncOpaqueUpdate{"big.bin", {filled(1)}, std::vector<Hash32>{filled(3)}},
      M::SpaceManifest{{folder, file},
                       {DeletionEntry{"gone.md", filled(7), 1700000000}, DeletionEntry{"old.md", std::nullopt, 5}},
                       {RenameEntry{"abcd1234-0000000001", "notes/z.md", "notes/a.md", 3}}},
  };
}

bool write_seed(const std::string& path, const WireBytes& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose comes first so that the file is closed even after a short write. Its result counts
  // because buffered bytes may only fail to reach the disk at this point.
  return std::fclose(f) == 0 && ok;
}

}  // namespace

// Exits with 2 on wrong usage, 1 when a kind lacks a seed or a write fails, and 0 otherwise.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  const std::vector<SyncMessage> messages = one_of_each();
  // Variant indexes, with repeats collapsed: the 18 messages give 17, as SyncOpaqueUpdate is
  // listed twice.
  std::set<std::size_t> kinds;
  for (const auto& message : messages) kinds.insert(message.value.index());
  if (kinds.size() != std::variant_size_v<SyncMessage::Variant>) {
    std::fprintf(stderr, "sync_seeds: %zu of %zu message kinds have a seed\n", kinds.size(),
                 std::variant_size_v<SyncMessage::Variant>);
    return 1;
  }
  int written = 0;
  for (const auto& message : messages) {
    // The folder must already exist, since fopen creates no directories. A failure stops the run
    // and leaves the earlier seeds in place.
    if (!write_seed(folder + "/" + std::string(message_name(message)), encode_message(message))) return 1;
    ++written;
  }
  if (!write_seed(folder + "/TraceEnvelope", encode_message(M::FolderCreated{"x"}, std::string("trace-1")))) return 1;
  std::printf("sync_seeds: %d seeds in %s\n", written + 1, folder.c_str());
  return 0;
}

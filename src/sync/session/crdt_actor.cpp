#include "sync/session/crdt_actor.hpp"

#include <pthread.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>

#include "crdt/bridge.hpp"
#include "crdt/client_id.hpp"
#include "crdt/content_hash.hpp"
#include "crdt/device.hpp"
#include "crdt/file_lookup.hpp"
#include "crdt/state_file.hpp"
#include "platform/files.hpp"
#include "util/crypto.hpp"
#include "util/expected.hpp"
#include "util/log.hpp"
#include "workspace/own_writes.hpp"

namespace vorn::sync {

namespace fs = std::filesystem;
using crdt::Document;
using workspace::OwnWrite;
using workspace::own_writes_channel;

// The state file of `crdt_id` written without a flush; the error, if any.
std::optional<std::string> write_state_unflushed(const Document& doc, const fs::path& root, const std::string& crdt_id);

namespace {

std::string num(std::uint64_t v) { return std::to_string(v); }
std::string flag(bool b) { return b ? "true" : "false"; }

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::steady_clock::now() - start;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::string describe_update(const Bytes& update) {
  auto sv = ycrdt::encode_state_vector_from_update(update);
  if (!sv) return "<undecodable: " + sv.error() + ">";
  return describe_encoded_state_vector(*sv);
}

struct ActorState {
  std::optional<Document> document;
  std::optional<std::string> path;
  std::string crdt_id;
  std::optional<std::uint32_t> client_id;  // the space's own author id, when one was assigned
  bool seeded_from_text = false;
  bool seeded_from_peer = false;
  CrdtActorStats stats;

  std::string path_field() const { return path ? *path : std::string("<none>"); }
};

template <class T>
void answer(Reply<T>& reply, T value) {
  (void)reply.send(std::move(value));  // a caller that stopped waiting is not an error
}

const std::string kNoDocument = "No document loaded";
constexpr const char* kNotUtf8Text = "stream did not contain valid UTF-8";

class Actor {
 public:
  // Carries out one request; false ends the loop.
  bool handle(CrdtActorRequest::Variant& request) {
    if (needs_document(request) && !answered_as_released(request)) bring_document_back();
    crdt::ClientIdScope author(s_.client_id);
    durable_ = true;
    if (auto* load = std::get_if<CrdtActorRequest::LoadFile>(&request)) durable_ = !load->defer_flush;
    if (auto* adopt = std::get_if<CrdtActorRequest::AdoptEntry>(&request)) durable_ = !adopt->defer_flush;
    if (std::holds_alternative<CrdtActorRequest::LoadWithHistory>(request)) durable_ = false;
    return std::visit([this](auto& r) { return on(r); }, request);
  }

  // Whether the actor holds its document in memory now.
  bool holds_document() const { return s_.document.has_value(); }

  // The file this actor stands for, its document not read yet: the first request that needs it
  // loads it as `LoadFile` {path, id, not from a peer} would have.
  void defer_load(std::string path, std::string crdt_id) {
    s_.path = std::move(path);
    s_.crdt_id = std::move(crdt_id);
    load_deferred_ = true;
  }

  // Lets the document go when its state file holds it exactly and reading that file back gives
  // a document that answers every request as this one does; the next request that needs it reads
  // it back. False (the document stays) otherwise.
  bool release() {
    if (!s_.document || !s_.path || s_.crdt_id.empty()) return false;
    Document& doc = *s_.document;
    if (doc.doc.has_pending()) return false;
    const std::optional<fs::path> root = crdt::find_space_root(*s_.path);
    if (!root) return false;
    auto state_file = crdt::sidecar_path(*root, s_.crdt_id);
    if (!state_file || !*state_file) return false;
    const Bytes state = crdt::encode_document_state(doc);
    const std::string_view bytes(reinterpret_cast<const char*>(state.data()), state.size());
    if (!platform::file_holds(**state_file, bytes)) return false;
    crdt::ClientIdScope author(std::optional<std::uint32_t>(doc.client_id()));
    auto back = crdt::from_saved_state(state);
    if (!back || crdt::encode_document_state(*back) != state ||
        crdt::encode_state_vector(*back) != crdt::encode_state_vector(doc)) {
      return false;
    }
    released_ = Released{util::blake3(bytes), crdt::compute_content_hash(crdt::document_text(doc)), doc.client_id(),
                         doc.root_name};
    s_.document.reset();
    disk_seen_.reset();
    return true;
  }

 private:
  ActorState s_;
  bool durable_ = true;  // whether the request's saves flush
  // The document as it was let go: the digest of its state file then, the content hash of its
  // text, its author and its root.
  struct Released {
    util::Digest32 digest{};
    util::Digest32 text_hash{};
    std::uint32_t client_id = 0;
    std::string root_name;
  };
  std::optional<Released> released_;
  bool load_deferred_ = false;  // `defer_load`: the document was never read

  // The requests that read or change the document. The others set it (`LoadFile`), or touch
  // only what the actor keeps beside it.
  static bool needs_document(const CrdtActorRequest::Variant& request) {
    return std::visit(
        [](const auto& r) {
          using R = std::decay_t<decltype(r)>;
          return !(std::is_same_v<R, CrdtActorRequest::LoadFile> ||
                   std::is_same_v<R, CrdtActorRequest::LoadWithHistory> ||
                   std::is_same_v<R, CrdtActorRequest::GetStats> || std::is_same_v<R, CrdtActorRequest::PathMoved> ||
                   std::is_same_v<R, CrdtActorRequest::GetCrdtId> || std::is_same_v<R, CrdtActorRequest::Shutdown> ||
                   std::is_same_v<R, CrdtActorRequest::SetCrdtId> || std::is_same_v<R, CrdtActorRequest::Release>);
        },
        request);
  }

  // `GetTextHash` to an actor without its document whose state file is gone: a deleted file's
  // (the deletion removes the state file before it asks for the hash). A released document
  // answers with the hash it let go; one never read, with none. Neither reads the file.
  bool answered_as_released(const CrdtActorRequest::Variant& request) const {
    if (s_.document || !std::holds_alternative<CrdtActorRequest::GetTextHash>(request)) return false;
    if (!s_.path || s_.crdt_id.empty()) return false;
    const std::optional<fs::path> root = crdt::find_space_root(*s_.path);
    if (!root) return false;
    auto state_file = crdt::sidecar_path(*root, s_.crdt_id);
    if (!state_file || !*state_file) return false;
    std::error_code ec;
    return !fs::exists(**state_file, ec) && !ec;
  }

  // The document of a released or deferred actor, read back before a request that needs it.
  void bring_document_back() {
    if (s_.document) return;
    if (load_deferred_) {
      load_deferred_ = false;
      auto [tx, rx] = runtime::oneshot::channel<std::expected<Bytes, std::string>>();
      CrdtActorRequest::LoadFile load{*s_.path, s_.crdt_id, false, std::move(tx), true, true};
      durable_ = false;  // a state file that already holds the document is not written again
      on(load);
      auto loaded = rx.try_recv();
      if (!loaded || !*loaded) {
        log::warn("", "file_load_failed",
                  "Failed to load file " + *s_.path + ": " +
                      (loaded ? loaded->error() : std::string("the load did not answer")));
      }
      return;
    }
    if (!released_ || !s_.path) return;
    const Released was = std::move(*released_);
    released_.reset();
    const std::optional<fs::path> root = crdt::find_space_root(*s_.path);
    auto state_file = root ? crdt::sidecar_path(*root, s_.crdt_id)
                           : std::expected<std::optional<fs::path>, std::string>(std::nullopt);
    std::optional<std::string> bytes;
    if (state_file && *state_file) {
      if (auto read = platform::read_file(**state_file)) bytes = std::move(*read);
    }
    crdt::ClientIdScope author(std::optional<std::uint32_t>(was.client_id));
    if (bytes) {
      if (util::blake3(std::string_view(*bytes)) != was.digest) {
        log::warn("CRDT", "crdt_state_changed_while_released",
                  "the state file of a document let go while idle was changed by someone else; reading it as it is",
                  {{"path", s_.path_field()}, {"crdt_id", s_.crdt_id}});
      }
      auto doc = crdt::from_saved_state(Bytes(bytes->begin(), bytes->end()));
      if (doc) {
        doc->root_name = was.root_name;
        s_.document.emplace(std::move(*doc));
        return;
      }
    }
    // The state file is gone or unreadable: the file's text, as a first load reads it.
    log::warn("CRDT", "crdt_state_lost_while_released",
              "the state file of a document let go while idle could not be read back; opening the file again",
              {{"path", s_.path_field()}, {"crdt_id", s_.crdt_id}});
    auto opened = open_document_for_file(*s_.path, root, s_.crdt_id);
    if (opened) s_.document.emplace(std::move(opened->first));
  }
  // Digests of the last two texts this actor put in its file. The file holding one of them while
  // the document has moved on (an editor's change, say) is that write of ours seen late, not an
  // edit: diffing it in would undo what the document took since. Only the latest ones count, so a
  // file put back to an older text on purpose is still taken.
  std::vector<util::Digest32> written_texts_;
  static constexpr std::size_t kWrittenTexts = 2;
  // The file's bytes as `take_unseen_disk_edit` last read them (nullopt: no file): a merged text
  // is written only over those, never over an edit that landed after the reading.
  std::optional<std::string> disk_seen_;
  static constexpr int kWriteAttempts = 5;

  // Writes the document's text over the file as last read, then the state. An edit that lands on
  // the disk first is taken into the document (and goes to the peers as an own write) and the
  // write is tried again with the text that holds it.
  // `pre_state`: the document as it was before the merge (after it took the disk's text), on
  // which an edit that lands meanwhile was made.
  std::expected<crdt::WriteOutcome, std::string> persist_over_disk(Document& doc, const Bytes& pre_state) {
    std::expected<crdt::WriteOutcome, std::string> written;
    for (int attempt = 1;; ++attempt) {
      written = crdt::write_document_text_over(*s_.path, crdt::document_text(doc), disk_seen_,
                                               crdt::document_line_ending(doc));
      if (!written || written->kind != crdt::WriteOutcome::Kind::Superseded || attempt == kWriteAttempts) break;
      const Bytes more = take_edit_made_meanwhile(doc, pre_state);
      log::info("CRDT", "edit_landed_during_write",
                "an edit landed on disk while a merge was being written; taken in first",
                {{"path", s_.path_field()}, {"delta_len", num(more.size())}});
      if (!more.empty()) notify_own_write(s_.path, more, false);
    }
    if (written && written->kind != crdt::WriteOutcome::Kind::Superseded) remember_written(crdt::document_text(doc));
    persist_actor_document(doc, s_.path, std::nullopt, durable_);
    if (!written) {
      log::error("CRDT", "crdt_shadow_save_failed", "could not persist CRDT state: " + written.error(),
                 {{"path", s_.path_field()}, {"crdt_id", s_.crdt_id}});
    }
    return written;
  }
  // An edit that landed on the disk after the file was read for a merge and before the merged
  // text could be written. It was made on the text the document held before the merge, so it is
  // made again on that document (restored from `pre_state`) and the update goes into ours: the
  // peer's change and the person's edit both stay. The update, empty when there was nothing to
  // take; `disk_seen_` becomes the file as read now.
  Bytes take_edit_made_meanwhile(Document& doc, const Bytes& pre_state) {
    auto raw = platform::read_file(*s_.path);
    disk_seen_.reset();
    if (!raw) return {};
    disk_seen_ = *raw;
    if (crdt::is_board_file(*s_.path) || !paths::is_valid_utf8(*raw)) return {};
    auto before = crdt::from_saved_state(pre_state);
    if (!before) return {};
    const bool has_crlf = raw->find("\r\n") != std::string::npos;
    const std::string disk = has_crlf ? crdt::crlf_to_lf(*raw) : std::move(*raw);
    const Bytes sv = crdt::encode_state_vector(*before);
    (void)crdt::take_line_ending_from_disk(*before, has_crlf);
    const std::string base = crdt::document_text(*before);
    if (disk != base) crdt::apply_diff_to_doc(*before, base, disk);
    auto update = encode_update_since(*before, sv);
    if (!update || update->empty()) return {};
    if (auto merged = crdt::apply_remote_update(doc, *update); !merged) return {};
    return std::move(*update);
  }

  void remember_written(const std::string& text) {
    const util::Digest32 digest = util::blake3(std::string_view(text));
    if (auto seen = std::find(written_texts_.begin(), written_texts_.end(), digest); seen != written_texts_.end())
      written_texts_.erase(seen);
    written_texts_.push_back(digest);
    if (written_texts_.size() > kWrittenTexts) written_texts_.erase(written_texts_.begin());
  }

  void persist(Document& doc, bool sidecar_only) {
    if (sidecar_only || !s_.path) {
      persist_actor_document(doc, s_.path, std::nullopt, durable_);
      return;
    }
    const std::string text = crdt::document_text(doc);
    persist_actor_document(doc, s_.path, text, durable_);
    remember_written(text);
  }
  bool wrote_itself(std::string_view text) const {
    const util::Digest32 digest = util::blake3(text);
    return std::find(written_texts_.begin(), written_texts_.end(), digest) != written_texts_.end();
  }

  bool on(CrdtActorRequest::LoadFile& r) {
    crdt::FileIdAnswer found;
    if (r.id_recorded && r.crdt_id && !r.crdt_id->empty()) {
      found = crdt::FileIdAnswer{crdt::find_space_root(r.path), *r.crdt_id};
    } else {
      found = crdt::file_id_for_path(r.path, r.crdt_id ? std::optional<std::string_view>(*r.crdt_id) : std::nullopt);
    }
    s_.crdt_id = found.crdt_id;
    s_.client_id = found.root ? crdt::assigned_space_client_id(*found.root) : std::nullopt;
    crdt::ClientIdScope author(s_.client_id);
    auto opened = open_document_for_file(r.path, found.root, found.crdt_id);
    if (!opened) {
      answer(r.reply, std::expected<Bytes, std::string>(std::unexpected(opened.error())));
      return true;
    }
    auto& [doc, seeded] = *opened;
    Bytes sv = crdt::encode_state_vector(doc);
    log::debug("", "crdt_load_file", "loaded a file into its CRDT actor",
               {{"path", r.path},
                {"crdt_id", s_.crdt_id},
                {"seeded_from_text", flag(seeded)},
                {"from_peer", flag(r.from_peer)},
                {"client_id", num(doc.client_id())},
                {"sv", describe_state_vector(doc)},
                {"content_len", num(crdt::document_text(doc).size())}});
    s_.seeded_from_text = seeded;
    s_.seeded_from_peer = seeded && r.from_peer;
    s_.document.emplace(std::move(doc));
    released_.reset();
    load_deferred_ = false;
    s_.path = r.path;
    persist(*s_.document, true);
    answer(r.reply, std::expected<Bytes, std::string>(std::move(sv)));
    return true;
  }

  // Every update this actor encodes counts in the "encode_update" counter: a local change's, an
  // unseen disk edit's, and one asked for by a session.
  void count_encode(std::chrono::steady_clock::time_point start) {
    s_.stats.encode_count += 1;
    s_.stats.encode_ms_total += elapsed_ms(start);
  }

  bool on(CrdtActorRequest::LocalChange& r) {
    if (!s_.document) {
      answer(r.reply, std::expected<Bytes, std::string>(std::unexpected(kNoDocument)));
      return true;
    }
    Document& doc = *s_.document;
    const Bytes sv_before = crdt::encode_state_vector(doc);
    bool ending_changed = false;
    if (r.read_disk) {
      r.from_disk = true;
      auto raw = s_.path ? platform::read_file(*s_.path)
                         : std::expected<std::string, platform::IoError>(
                               std::unexpected(platform::IoError{ENOENT, "No file loaded"}));
      if (raw && !paths::is_valid_utf8(*raw)) raw = std::unexpected(platform::IoError{EILSEQ, kNotUtf8Text});
      if (!raw) {
        answer(r.reply,
               std::expected<Bytes, std::string>(std::unexpected("Failed to read file: " + raw.error().message)));
        return true;
      }
      const bool has_crlf = raw->find("\r\n") != std::string::npos;
      r.content = has_crlf ? crdt::crlf_to_lf(*raw) : std::move(*raw);
      // The person's line ends are theirs to change: they go into the document and travel.
      if (!crdt::is_board_file(*s_.path)) ending_changed = crdt::take_line_ending_from_disk(doc, has_crlf);
    }
    const std::string old = crdt::document_text(doc);
    if (ending_changed && (r.content == old || wrote_itself(r.content))) {
      persist(doc, true);
      auto update = encode_update_since(doc, sv_before);
      count_encode(std::chrono::steady_clock::now());
      log::info("CRDT", "line_ending_changed", "the file's line ends were changed here; the change goes to the peers",
                {{"path", s_.path_field()}});
      answer(r.reply, std::move(update));
      return true;
    }
    if (r.content == old) {
      answer(r.reply, std::expected<Bytes, std::string>(Bytes{}));
      return true;
    }
    if (r.from_disk && wrote_itself(r.content)) {
      log::debug("CRDT", "crdt_own_text_seen_late", "the file holds a text this actor wrote; not an edit",
                 {{"path", s_.path_field()}, {"len", num(r.content.size())}, {"content_len", num(old.size())}});
      answer(r.reply, std::expected<Bytes, std::string>(Bytes{}));
      return true;
    }
    const std::string sv_before_text = describe_state_vector(doc);
    if (!s_.path || !crdt::is_board_file(*s_.path) || crdt::is_board_document(doc)) {
      crdt::apply_diff_to_doc(doc, old, r.content);
    } else {
      crdt::board_from_lines(doc, r.content);
    }
    s_.seeded_from_text = false;
    s_.seeded_from_peer = false;
    persist(doc, true);
    const auto encode_start = std::chrono::steady_clock::now();
    auto update = encode_update_since(doc, sv_before);
    count_encode(encode_start);
    if (!update) {
      answer(r.reply, std::expected<Bytes, std::string>(std::unexpected(update.error())));
      return true;
    }
    log::debug("", "crdt_local_change", "applied a local change",
               {{"path", s_.path_field()},
                {"client_id", num(doc.client_id())},
                {"old_len", num(old.size())},
                {"new_len", num(r.content.size())},
                {"sv_before", sv_before_text},
                {"sv_after", describe_state_vector(doc)},
                {"delta_len", num(update->size())},
                {"delta_range", describe_update(*update)},
                {"content_len", num(crdt::document_text(doc).size())}});
    answer(r.reply, std::move(update));
    return true;
  }

  // Whether the file's line ends (`has_crlf`) differ from the document's.
  static bool document_ending_differs(Document& doc, bool has_crlf) {
    const auto ending = crdt::document_line_ending(doc);
    return has_crlf ? ending != crdt::LineEnding::Crlf : ending == crdt::LineEnding::Crlf;
  }

  // A text file edited on disk after the document last took its text (the watcher reports such
  // an edit only after its settle window) would lose that edit when a peer's merge is written
  // over it. The disk's text is taken into the document first; the update it made, empty when
  // there was nothing to take.
  Bytes take_unseen_disk_edit(Document& doc) {
    disk_seen_.reset();
    if (!s_.path) return {};
    auto raw = platform::read_file(*s_.path);
    if (!raw) return {};
    disk_seen_ = *raw;
    if (crdt::is_board_file(*s_.path) || !paths::is_valid_utf8(*raw)) return {};
    const bool has_crlf = raw->find("\r\n") != std::string::npos;
    const std::optional<std::string> disk = has_crlf ? crdt::crlf_to_lf(*raw) : std::move(*raw);
    const std::string old = crdt::document_text(doc);
    const bool own_write = wrote_itself(*disk);  // our own write, behind the document: nothing to take
    if (*disk == old || own_write) {
      if (own_write || !document_ending_differs(doc, has_crlf)) return {};
    }
    const Bytes sv_before = crdt::encode_state_vector(doc);
    (void)crdt::take_line_ending_from_disk(doc, has_crlf);
    if (*disk != old) crdt::apply_diff_to_doc(doc, old, *disk);
    const auto encode_start = std::chrono::steady_clock::now();
    auto update = encode_update_since(doc, sv_before);
    count_encode(encode_start);
    if (!update) return {};
    log::info("CRDT", "unseen_local_edit_taken", "took an edit on disk into the document before a peer's merge",
              {{"path", s_.path_field()}, {"delta_len", num(update->size())}});
    return std::move(*update);
  }

  bool on(CrdtActorRequest::ApplyRemote& r) {
    if (!s_.document) {
      answer(r.reply, std::expected<ApplyOutcome, std::string>(std::unexpected(kNoDocument)));
      return true;
    }
    Document& doc = *s_.document;
    const Bytes unseen = take_unseen_disk_edit(doc);
    const std::string before = crdt::document_text(doc);
    const std::optional<crdt::LineEnding> ending_before = crdt::document_line_ending(doc);
    const std::string sv_before = describe_state_vector(doc);
    const Bytes pre_state = crdt::encode_document_state(doc);
    const auto start = std::chrono::steady_clock::now();
    const crdt::Rev rev = crdt::Rev::now();
    auto merged = crdt::merge_board_update(doc, r.update, r.publish_follow_up, rev);
    const std::uint64_t ms = elapsed_ms(start);
    const std::string after = crdt::document_text(doc);
    log::debug("", "crdt_apply_remote", "applied a peer's update",
               {{"elapsed_ms", num(ms)},
                {"update_bytes", num(r.update.size())},
                {"path", s_.path_field()},
                {"client_id", num(doc.client_id())},
                {"seeded_from_text", flag(s_.seeded_from_text)},
                {"sv_before", sv_before},
                {"update_range", describe_update(r.update)},
                {"sv_after", describe_state_vector(doc)},
                {"len_before", num(before.size())},
                {"len_after", num(after.size())},
                {"ok", flag(merged.has_value())}});
    s_.stats.apply_count += 1;
    s_.stats.apply_ms_total += ms;
    // The edit taken from the disk reaches the peers through the own-write forwarder.
    if (!unseen.empty()) notify_own_write(s_.path, unseen, false);
    if (!merged) {
      answer(r.reply, std::expected<ApplyOutcome, std::string>(std::unexpected(merged.error())));
      return true;
    }
    ApplyOutcome out;
    // A peer's change of the line ending alone changes the file's bytes too.
    out.changed = after != before || crdt::document_line_ending(doc) != ending_before;
    if (out.changed && s_.path) {
      out.file_write = persist_over_disk(doc, pre_state);
    } else {
      persist(doc, true);
    }
    if (r.publish_follow_up) {
      notify_own_write(s_.path, merged->follow_up, merged->item_conflicts_changed);
    } else {
      out.follow_up = std::move(merged->follow_up);
    }
    out.text = crdt::document_text(doc);  // with any edit taken in while it was written
    answer(r.reply, std::expected<ApplyOutcome, std::string>(std::move(out)));
    return true;
  }

  bool on(CrdtActorRequest::GetStateVector& r) {
    answer(r.reply, s_.document ? crdt::encode_state_vector(*s_.document) : Bytes{});
    return true;
  }

  bool on(CrdtActorRequest::EncodeUpdate& r) {
    if (!s_.document) {
      answer(r.reply, std::expected<Bytes, std::string>(std::unexpected(kNoDocument)));
      return true;
    }
    const auto start = std::chrono::steady_clock::now();
    auto update = encode_update_since(*s_.document, r.state_vector);
    const std::uint64_t ms = elapsed_ms(start);
    log::debug("", "crdt_encode_update", "encoded an update", {{"elapsed_ms", num(ms)}});
    s_.stats.encode_count += 1;
    s_.stats.encode_ms_total += ms;
    answer(r.reply, std::move(update));
    return true;
  }

  bool on(CrdtActorRequest::EncodeHistory& r) {
    answer(r.reply, s_.document ? encode_full_history(*s_.document) : Bytes{});
    return true;
  }

  bool on(CrdtActorRequest::GetText& r) {
    answer(r.reply, s_.document ? crdt::document_text(*s_.document) : std::string());
    return true;
  }

  bool on(CrdtActorRequest::GetTextHash& r) {
    std::optional<util::Digest32> hash;
    if (s_.document) hash = crdt::compute_content_hash(crdt::document_text(*s_.document));
    else if (released_) hash = released_->text_hash;
    answer(r.reply, std::move(hash));
    return true;
  }

  bool on(CrdtActorRequest::ListItemConflicts& r) {
    answer(r.reply, s_.document ? crdt::read_item_conflicts(*s_.document) : std::vector<crdt::ItemConflict>{});
    return true;
  }

  bool on(CrdtActorRequest::ResolveItemConflict& r) {
    if (!s_.document) {
      answer(r.reply, Expected<>(std::unexpected(kNoDocument)));
      return true;
    }
    auto update = crdt::resolve_board_item(*s_.document, r.key, r.choice, crdt::Rev::now());
    if (!update) {
      answer(r.reply, Expected<>(std::unexpected(update.error())));
      return true;
    }
    persist(*s_.document, false);
    notify_own_write(s_.path, *update, true);
    answer(r.reply, Expected<>{});
    return true;
  }

  bool on(CrdtActorRequest::PersistTo& r) {
    if (!s_.document) {
      answer(r.reply, Expected<>(std::unexpected(kNoDocument)));
      return true;
    }
    auto found = crdt::file_id_for_path(r.path);
    auto written = crdt::persist_document(*s_.document, r.path, found.root.value_or(fs::path()), found.crdt_id);
    answer(r.reply, written ? Expected<>{} : Expected<>(std::unexpected(written.error())));
    return true;
  }

  bool on(CrdtActorRequest::AdoptEntry& r) {
    using Answer = Expected<AdoptAnswer>;
    log::debug("", "crdt_adopt_entry", "a peer's whole history arrived",
               {{"path", s_.path_field()},
                {"seeded_from_peer", flag(s_.seeded_from_peer)},
                {"sv_before", s_.document ? describe_state_vector(*s_.document) : std::string("<no doc>")},
                {"len_before", num(s_.document ? crdt::document_text(*s_.document).size() : 0)},
                {"update_len", num(r.history.size())},
                {"update_range", describe_update(r.history)}});
    if (!s_.document) {
      answer(r.reply, Answer(std::unexpected(kNoDocument)));
      return true;
    }
    Document& ours = *s_.document;
    // An edit on disk the document has not taken yet is ours too: it takes part in the choice,
    // and it is never written over.
    const Bytes unseen = take_unseen_disk_edit(ours);
    if (!unseen.empty()) {
      s_.seeded_from_text = false;
      s_.seeded_from_peer = false;
    }
    const std::string our_text = crdt::document_text(ours);
    const auto our_ids = crdt::document_client_ids(ours);
    auto peer = crdt::from_state(r.history);
    if (!peer) {
      answer(r.reply, Answer(std::unexpected(peer.error())));
      return true;
    }
    const std::string their_text = crdt::document_text(*peer);
    bool shares_a_client = false;
    for (auto id : crdt::document_client_ids(*peer))
      if (our_ids.count(id)) shares_a_client = true;

    std::optional<bool> both_changed;
    if (s_.path && crdt::is_kept_whole(*s_.path)) {
      if (!shares_a_client || our_text == their_text) {
        both_changed = false;
      } else {
        bool changed = true;
        if (auto scratch = crdt::from_state(encode_full_history(ours))) {
          if (crdt::apply_remote_update(*scratch, r.history)) {
            const std::string merged = crdt::document_text(*scratch);
            changed = merged != our_text && merged != their_text;
          }
        }
        both_changed = changed;
      }
    }
    const AdoptOutcome choice =
        crdt::choose_adopt_outcome(our_text, their_text, shares_a_client, s_.seeded_from_peer, both_changed);
    if (both_changed) {
      log::debug("CRDT", "crdt_whole_file_choice", "a file kept whole: merged only when one side changed it",
                 {{"path", s_.path_field()},
                  {"shares_a_client", flag(shares_a_client)},
                  {"both_changed", flag(*both_changed)},
                  {"choice", std::string(crdt::adopt_outcome_name(choice))}});
    }
    switch (choice) {
      case AdoptOutcome::Keep:
        if (!unseen.empty()) {
          persist(ours, false);
          notify_own_write(s_.path, unseen, false);
        }
        log::debug("CRDT", "crdt_kept_our_history", "kept our history; the peer's shows nothing ours does not",
                   {{"len", num(our_text.size())}, {"their_len", num(their_text.size())}});
        answer(r.reply, Answer(AdoptAnswer{our_text, AdoptOutcome::Keep}));
        return true;
      case AdoptOutcome::Merge: {
        // The edit taken from the disk reaches the peers through the own-write forwarder.
        if (!unseen.empty()) notify_own_write(s_.path, unseen, false);
        const Bytes pre_state = crdt::encode_document_state(ours);
        const auto merge_start = std::chrono::steady_clock::now();
        auto merged = crdt::merge_board_update(ours, r.history, true, crdt::Rev::now());
        s_.stats.apply_count += 1;
        s_.stats.apply_ms_total += elapsed_ms(merge_start);
        if (!merged) {
          answer(r.reply, Answer(std::unexpected(merged.error())));
          return true;
        }
        notify_own_write(s_.path, merged->follow_up, merged->item_conflicts_changed);
        s_.seeded_from_text = false;
        s_.seeded_from_peer = false;
        if (s_.path) {
          (void)persist_over_disk(ours, pre_state);
        } else {
          persist(ours, false);
        }
        std::string text = crdt::document_text(ours);
        log::debug("", "crdt_adopt_merged", "merged the peer's history into ours",
                   {{"sv_after", describe_state_vector(ours)}, {"len_after", num(text.size())}});
        answer(r.reply, Answer(AdoptAnswer{std::move(text), AdoptOutcome::Merge}));
        return true;
      }
      case AdoptOutcome::SetAside: {
        if (!s_.path) {
          answer(r.reply, Answer(std::unexpected(std::string("No file loaded"))));
          return true;
        }
        auto copy = crdt::write_conflict_copy(*s_.path, our_text, crdt::device_label());
        if (!copy) {
          log::error("SYNC", "conflict_set_aside_failed",
                     "two different copies of one file met and ours could not be moved aside, so theirs was NOT "
                     "taken: " +
                         copy.error(),
                     {{"path", s_.path_field()}});
          answer(r.reply, Answer(std::unexpected("could not keep this device's copy before taking the peer's: " +
                                                 copy.error())));
          return true;
        }
        log::warn("SYNC", "conflict_set_aside",
                  "two different copies of one file met: ours was moved to " + copy->string() +
                      " and the peer's took the name. Nothing was merged or lost; which to keep is the person's call",
                  {{"path", s_.path_field()},
                   {"copy", copy->string()},
                   {"our_len", num(our_text.size())},
                   {"their_len", num(their_text.size())}});
        adopt(std::move(*peer));
        answer(r.reply, Answer(AdoptAnswer{their_text, AdoptOutcome::SetAside}));
        return true;
      }
      case AdoptOutcome::Adopt:
        adopt(std::move(*peer));
        answer(r.reply, Answer(AdoptAnswer{their_text, AdoptOutcome::Adopt}));
        return true;
    }
    return true;
  }

  bool on(CrdtActorRequest::LoadWithHistory& r) {
    using Answer = Expected<AdoptAnswer>;
    // Loaded as a peer's file and given its history: the answer is always the adopt, since a
    // document seeded from the peer's own text takes the peer's history. When the history holds
    // that very text and there is no state file to load, the seed is skipped.
    s_.crdt_id = r.crdt_id;
    const std::optional<fs::path> root = crdt::find_space_root(r.path);
    s_.client_id = root ? crdt::assigned_space_client_id(*root) : std::nullopt;
    crdt::ClientIdScope author(s_.client_id);
    bool fresh = false;
    if (auto state_file = crdt::sidecar_path(root.value_or(fs::path()), r.crdt_id); state_file && *state_file) {
      std::error_code ec;
      fresh = !fs::exists(**state_file, ec) && !ec;
    }
    if (fresh) {
      auto text = crdt::read_text_lf(r.path);
      auto peer = text ? crdt::from_state(r.history) : std::expected<Document, std::string>(std::unexpected(""));
      if (peer && crdt::document_text(*peer) == *text) {
        s_.path = r.path;
        s_.document.emplace(std::move(*peer));
        released_.reset();
        load_deferred_ = false;
        s_.seeded_from_text = false;
        s_.seeded_from_peer = false;
        // The id and the root are known: saved without a look-up in the manifest, which the
        // caller has just rewritten and which would be read again by every actor at once.
        if (auto error = write_state_unflushed(*s_.document, *root, s_.crdt_id)) {
          log::error("CRDT", "crdt_shadow_save_failed", "could not persist CRDT state: " + *error,
                     {{"path", r.path}, {"crdt_id", s_.crdt_id}});
        }
        log::debug("CRDT", "crdt_loaded_peer_history", "loaded a peer's new file from its history",
                   {{"path", r.path}, {"crdt_id", s_.crdt_id}, {"content_len", num(text->size())}});
        answer(r.reply, Answer(AdoptAnswer{std::move(*text), AdoptOutcome::Adopt}));
        return true;
      }
    }
    auto [load_tx, load_rx] = runtime::oneshot::channel<std::expected<Bytes, std::string>>();
    CrdtActorRequest::LoadFile load{r.path, r.crdt_id, true, std::move(load_tx), true, true};
    on(load);
    auto loaded = load_rx.try_recv();
    if (!loaded || !*loaded) {
      answer(r.reply, Answer(std::unexpected(loaded ? loaded->error() : std::string("the file was not loaded"))));
      return true;
    }
    crdt::ClientIdScope loaded_author(s_.client_id);
    CrdtActorRequest::AdoptEntry adopt_entry{std::move(r.history), std::move(r.reply), true};
    return on(adopt_entry);
  }

  void adopt(Document peer) {
    s_.document.emplace(std::move(peer));
    s_.seeded_from_text = false;
    s_.seeded_from_peer = false;
    persist(*s_.document, false);
    log::debug("CRDT", "crdt_adopted_peer_history", "took the peer's history in place of ours",
               {{"sv_after", describe_state_vector(*s_.document)},
                {"len_after", num(crdt::document_text(*s_.document).size())}});
  }

  bool on(CrdtActorRequest::GetStats& r) {
    answer(r.reply, s_.stats);
    return true;
  }

  bool on(CrdtActorRequest::PathMoved& r) {
    if (!s_.path) return true;
    log::debug("", "crdt_actor_path_moved", "the actor's file moved", {{"from", *s_.path}, {"to", r.new_path}});
    s_.path = r.new_path;
    return true;
  }

  bool on(CrdtActorRequest::GetCrdtId& r) {
    answer(r.reply, s_.crdt_id);
    return true;
  }

  bool on(CrdtActorRequest::Shutdown&) { return false; }

  bool on(CrdtActorRequest::Release&) {
    (void)release();
    return true;
  }

  bool on(CrdtActorRequest::SetCrdtId& r) {
    log::debug("", "crdt_actor_id_agreed", "the actor's file id was agreed anew",
               {{"path", s_.path_field()}, {"from", s_.crdt_id}, {"to", r.crdt_id}});
    s_.crdt_id = std::move(r.crdt_id);
    return true;
  }
};

// Carries out one request; false when the actor ends.
bool run_request(Actor& actor, CrdtActorMessage& message) {
  if (message.trace_id) log::trace("", "crdt_actor", "crdt_actor", {{"trace_id", *message.trace_id}});
  else log::trace("", "crdt_actor", "crdt_actor");
  try {
    return actor.handle(message.request.value);
  } catch (const std::exception& e) {
    // The request's reply closes unanswered; the actor carries on with the next one.
    log::error("CRDT", "crdt_actor_request_failed", std::string("a CRDT actor request failed: ") + e.what());
  } catch (...) {
    log::error("CRDT", "crdt_actor_request_failed", "a CRDT actor request failed");
  }
  return true;
}

}  // namespace

// One actor: its queue of requests and its state. At most one thread of the pool works on it at
// a time (`scheduled`), taking its requests in the order they were queued.
struct CrdtActorCell {
  std::mutex mutex;
  std::condition_variable ended_cv;
  std::list<CrdtActorMessage> queue;  // a list: nothing is allocated while it is empty
  bool scheduled = false;             // in the pool's run queue or being worked on
  bool in_sweep = false;              // in the idle sweep's list
  bool counted = false;               // counted in `crdt_documents_in_memory`
  std::chrono::steady_clock::time_point last_used{};
  bool ended = false;                                        // carried out a Shutdown: nothing more is queued
  bool finished = false;                                     // and its document is gone
  std::unique_ptr<Actor> actor = std::make_unique<Actor>();  // touched only by the thread working on it
};

// A sender for an actor's cell, for the idle sweep.
struct CrdtActorCellAccess {
  static bool send(std::shared_ptr<CrdtActorCell> cell, CrdtActorMessage message) {
    return CrdtActorSender(std::move(cell)).send(std::move(message));
  }
};

namespace {

std::chrono::milliseconds idle_from_environment() {
  if (const char* text = std::getenv("VORN_DOCUMENT_IDLE_MS"); text && *text) {
    char* end = nullptr;
    const long long ms = std::strtoll(text, &end, 10);
    if (end && *end == '\0' && ms >= 0) return std::chrono::milliseconds(ms);
  }
  return std::chrono::seconds(30);
}

std::atomic<std::size_t> documents_in_memory{0};

std::atomic<std::int64_t>& idle_setting() {
  static std::atomic<std::int64_t> ms{idle_from_environment().count()};
  return ms;
}

// The actors that hold a document, each until it has been idle for the idle time: then it is
// sent `Release`, which lets the document go on the actor's own turn. The actors wait by
// deadline; one that was used again meanwhile waits again from its last use. One thread, started
// with the first actor that keeps a document.
class IdleSweep {
 public:
  static IdleSweep& instance() {
    static IdleSweep* sweep = new IdleSweep();  // never destroyed: its thread may still wait at exit
    return *sweep;
  }

  void add(const std::shared_ptr<CrdtActorCell>& cell) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      start_thread();
      const auto deadline = std::chrono::steady_clock::now() + crdt_document_idle_time();
      wake = waiting_.empty() || deadline < waiting_.begin()->first;
      waiting_.emplace(deadline, cell);
    }
    if (wake) cv_.notify_one();
  }

  // A document was let go: the memory the allocator keeps free is handed back to the system a
  // second later, once for all the documents let go meanwhile (a start lets go of every file's).
  void trim_soon() {
    {
      std::lock_guard lock(mutex_);
      if (trim_at_) return;
      start_thread();
      trim_at_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    }
    cv_.notify_one();
  }

 private:
  void start_thread() {
    if (started_) return;
    started_ = true;
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (trim_at_ && *trim_at_ <= now) {
        trim_at_.reset();
        lock.unlock();
#ifdef __GLIBC__
        (void)::malloc_trim(0);
#endif
        lock.lock();
        continue;
      }
      if (waiting_.empty() || waiting_.begin()->first > now) {
        std::optional<std::chrono::steady_clock::time_point> next = trim_at_;
        if (!waiting_.empty() && (!next || waiting_.begin()->first < *next)) next = waiting_.begin()->first;
        if (next) cv_.wait_until(lock, *next);
        else cv_.wait(lock);
        continue;
      }
      std::weak_ptr<CrdtActorCell> weak = std::move(waiting_.begin()->second);
      waiting_.erase(waiting_.begin());
      std::shared_ptr<CrdtActorCell> cell = weak.lock();
      if (!cell) continue;
      bool due = false;
      {
        std::lock_guard cell_lock(cell->mutex);
        const auto at = cell->last_used + crdt_document_idle_time();
        if (cell->ended || at <= now) {
          cell->in_sweep = false;
          due = !cell->ended;
        } else {
          waiting_.emplace(at, std::move(weak));  // used again since: it waits from that use
        }
      }
      if (!due) continue;
      lock.unlock();
      (void)CrdtActorCellAccess::send(std::move(cell), CrdtActorMessage{std::nullopt, CrdtActorRequest::Release{}});
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::weak_ptr<CrdtActorCell>> waiting_;
  std::optional<std::chrono::steady_clock::time_point> trim_at_;
  bool started_ = false;
};

// The threads that run the actors. Made with the first actor and kept for the life of the
// process; an actor with requests waiting sits in `ready` until a thread takes it.
class ActorPool {
 public:
  static ActorPool* instance(std::string& error) {
    static ActorPool* pool = [] {
      auto* p = new ActorPool();  // never destroyed: its threads may still wait at exit
      p->start();
      return p;
    }();
    if (pool->threads_ == 0) {
      error = pool->start_error_;
      return nullptr;
    }
    return pool;
  }

  void schedule(std::shared_ptr<CrdtActorCell> cell) {
    {
      std::lock_guard lock(mutex_);
      ready_.push_back(std::move(cell));
    }
    cv_.notify_one();
  }

 private:
  // A thread turns to the next actor after this many requests of one, so that one busy actor
  // does not hold a thread while others wait.
  static constexpr int kTurn = 32;

  void start() {
    const unsigned cores = std::thread::hardware_concurrency();
    const unsigned wanted = std::clamp(cores == 0 ? 4u : cores, 4u, 16u);
    pthread_attr_t attr;
    if (int err = pthread_attr_init(&attr); err != 0) {
      start_error_ = std::strerror(err);
      return;
    }
    (void)pthread_attr_setstacksize(&attr, kCrdtActorStackSize);
    (void)pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    for (unsigned i = 0; i < wanted; ++i) {
      pthread_t thread{};
      if (int err = pthread_create(&thread, &attr, &ActorPool::thread_main, this); err != 0) {
        start_error_ = std::strerror(err);
        break;
      }
      ++threads_;
    }
    pthread_attr_destroy(&attr);
    if (threads_ == 0) {
      log::error("CRDT", "crdt_actor_spawn_failed", "could not start a CRDT actor thread: " + start_error_);
    }
  }

  static void* thread_main(void* self) {
    static_cast<ActorPool*>(self)->work();
    return nullptr;
  }

  void work() {
    for (;;) {
      std::shared_ptr<CrdtActorCell> cell;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return !ready_.empty(); });
        cell = std::move(ready_.front());
        ready_.pop_front();
      }
      run_turn(*cell);
      if (cell->actor && crdt_document_idle_time().count() == 0) {
        // Still this thread's: with no idle time the document goes after every turn.
        (void)cell->actor->release();
      }
      const bool holds = cell->actor && cell->actor->holds_document();
      if (holds != cell->counted) {
        cell->counted = holds;
        if (holds) {
          documents_in_memory.fetch_add(1);
        } else {
          documents_in_memory.fetch_sub(1);
          IdleSweep::instance().trim_soon();
        }
      }
      bool again = false;
      bool sweep = false;
      {
        std::lock_guard lock(cell->mutex);
        if (!cell->ended && !cell->queue.empty()) {
          again = true;
        } else {
          cell->scheduled = false;
          if (!cell->ended && cell->actor && cell->actor->holds_document()) {
            cell->last_used = std::chrono::steady_clock::now();
            sweep = !std::exchange(cell->in_sweep, true);
          }
        }
      }
      if (sweep) IdleSweep::instance().add(cell);
      if (again) schedule(std::move(cell));
    }
  }

  // Up to `kTurn` requests of one actor; a Shutdown ends it: what was queued after it is dropped
  // (its replies close), and its document goes.
  static void run_turn(CrdtActorCell& cell) {
    for (int n = 0; n < kTurn; ++n) {
      std::optional<CrdtActorMessage> message;
      {
        std::lock_guard lock(cell.mutex);
        if (cell.ended || cell.queue.empty()) return;
        message.emplace(std::move(cell.queue.front()));
        cell.queue.pop_front();
      }
      if (run_request(*cell.actor, *message)) continue;
      message.reset();
      std::list<CrdtActorMessage> dropped;
      {
        std::lock_guard lock(cell.mutex);
        cell.ended = true;
        dropped.swap(cell.queue);
      }
      dropped.clear();
      cell.actor.reset();
      {
        std::lock_guard lock(cell.mutex);
        cell.finished = true;
      }
      cell.ended_cv.notify_all();
      return;
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<CrdtActorCell>> ready_;
  unsigned threads_ = 0;
  std::string start_error_;
};

}  // namespace

bool CrdtActorSender::send(CrdtActorMessage message) const {
  if (!cell_) return false;
  bool schedule = false;
  {
    std::lock_guard lock(cell_->mutex);
    if (cell_->ended) return false;
    cell_->queue.push_back(std::move(message));
    if (!cell_->scheduled) {
      cell_->scheduled = true;
      schedule = true;
    }
  }
  if (schedule) {
    std::string error;
    if (ActorPool* pool = ActorPool::instance(error)) pool->schedule(cell_);
  }
  return true;
}

bool CrdtActorSender::is_closed() const {
  if (!cell_) return true;
  std::lock_guard lock(cell_->mutex);
  return cell_->ended;
}

CrdtActorHandle::CrdtActorHandle(CrdtActorSender sender) : sender_(std::move(sender)), owned_(true) {}

CrdtActorHandle::CrdtActorHandle(CrdtActorHandle&& o) noexcept
    : sender_(std::move(o.sender_)), owned_(std::exchange(o.owned_, false)) {}

CrdtActorHandle& CrdtActorHandle::operator=(CrdtActorHandle&& o) noexcept {
  if (this != &o) {
    shutdown();
    sender_ = std::move(o.sender_);
    owned_ = std::exchange(o.owned_, false);
  }
  return *this;
}

CrdtActorHandle::~CrdtActorHandle() { shutdown(); }

void CrdtActorHandle::shutdown() {
  if (!owned_) return;
  owned_ = false;
  std::shared_ptr<CrdtActorCell> cell = std::move(sender_.cell_);
  sender_ = CrdtActorSender();
  if (!cell) return;
  // A failed send: the actor carried out a Shutdown already, and may still be letting its
  // document go.
  (void)CrdtActorSender(cell).send(CrdtActorMessage{std::nullopt, CrdtActorRequest::Shutdown{}});
  std::unique_lock lock(cell->mutex);
  cell->ended_cv.wait(lock, [&] { return cell->finished; });
}

std::expected<CrdtActorHandle, std::string> spawn_crdt_actor() {
  std::string error;
  if (!ActorPool::instance(error)) return std::unexpected("could not start a CRDT actor thread: " + error);
  return CrdtActorHandle(CrdtActorSender(std::make_shared<CrdtActorCell>()));
}

std::expected<CrdtActorHandle, std::string> spawn_deferred_crdt_actor(std::string path, std::string crdt_id) {
  std::string error;
  if (!ActorPool::instance(error)) return std::unexpected("could not start a CRDT actor thread: " + error);
  auto cell = std::make_shared<CrdtActorCell>();
  cell->actor->defer_load(std::move(path), std::move(crdt_id));  // no thread knows the cell yet
  return CrdtActorHandle(CrdtActorSender(std::move(cell)));
}

std::size_t crdt_documents_in_memory() { return documents_in_memory.load(); }

void set_crdt_document_idle_time(std::chrono::milliseconds idle) { idle_setting().store(idle.count()); }

std::chrono::milliseconds crdt_document_idle_time() { return std::chrono::milliseconds(idle_setting().load()); }

std::expected<void, std::string> send_to_crdt_actor(const CrdtActorSender& sender, CrdtActorRequest request,
                                                    std::optional<std::string> trace_id) {
  if (!sender.send(CrdtActorMessage{std::move(trace_id), std::move(request)}))
    return std::unexpected(std::string("CRDT actor thread has shut down"));
  return {};
}

asio::awaitable<std::expected<Bytes, std::string>> load_file_for_peer(CrdtActorSender sender, std::string path,
                                                                      std::optional<std::string> crdt_id,
                                                                      std::optional<std::string> trace_id) {
  auto [tx, rx] = runtime::oneshot::channel<std::expected<Bytes, std::string>>();
  if (auto s = send_to_crdt_actor(sender,
                                  CrdtActorRequest::LoadFile{std::move(path), std::move(crdt_id), true, std::move(tx)},
                                  std::move(trace_id));
      !s)
    co_return std::unexpected(s.error());
  auto reply = co_await rx.recv();
  if (!reply) co_return std::unexpected("actor died: " + reply.error().message());
  co_return std::move(*reply);
}

asio::awaitable<std::expected<Bytes, std::string>> load_file_with_recorded_id(CrdtActorSender sender, std::string path,
                                                                              std::string crdt_id,
                                                                              std::optional<std::string> trace_id) {
  auto [tx, rx] = runtime::oneshot::channel<std::expected<Bytes, std::string>>();
  CrdtActorRequest::LoadFile load{std::move(path), std::move(crdt_id), true, std::move(tx), true};
  if (auto s = send_to_crdt_actor(sender, std::move(load), std::move(trace_id)); !s)
    co_return std::unexpected(s.error());
  auto reply = co_await rx.recv();
  if (!reply) co_return std::unexpected("actor died: " + reply.error().message());
  co_return std::move(*reply);
}

asio::awaitable<std::expected<AdoptAnswer, std::string>> adopt_peer_history(CrdtActorSender sender, Bytes history,
                                                                            std::optional<std::string> trace_id) {
  auto [tx, rx] = runtime::oneshot::channel<std::expected<AdoptAnswer, std::string>>();
  if (!send_to_crdt_actor(sender, CrdtActorRequest::AdoptEntry{std::move(history), std::move(tx)}, std::move(trace_id)))
    co_return std::unexpected(std::string("CRDT actor shut down"));
  auto reply = co_await rx.recv();
  if (!reply) co_return std::unexpected(std::string("Reply channel closed"));
  co_return std::move(*reply);
}

asio::awaitable<std::expected<std::optional<AdoptAnswer>, std::string>> load_batch_file(CrdtActorSender sender,
                                                                                        std::string path,
                                                                                        std::string crdt_id,
                                                                                        std::optional<Bytes> history) {
  using Answer = std::expected<std::optional<AdoptAnswer>, std::string>;
  if (history) {
    auto [adopt_tx, adopt_rx] = runtime::oneshot::channel<std::expected<AdoptAnswer, std::string>>();
    CrdtActorRequest::LoadWithHistory load{std::move(path), std::move(crdt_id), std::move(*history),
                                           std::move(adopt_tx)};
    if (auto s = send_to_crdt_actor(sender, std::move(load)); !s) co_return Answer(std::unexpected(s.error()));
    auto adopted = co_await adopt_rx.recv();
    if (!adopted) co_return Answer(std::unexpected(std::string("actor died while loading")));
    if (!*adopted) co_return Answer(std::unexpected(adopted->error()));
    co_return Answer(std::move(**adopted));
  }
  auto [tx, rx] = runtime::oneshot::channel<std::expected<Bytes, std::string>>();
  CrdtActorRequest::LoadFile load{std::move(path), std::move(crdt_id), true, std::move(tx), true, true};
  if (auto s = send_to_crdt_actor(sender, std::move(load)); !s) co_return Answer(std::unexpected(s.error()));
  auto loaded = co_await rx.recv();
  if (!loaded) co_return Answer(std::unexpected("actor died: " + loaded.error().message()));
  if (!*loaded) co_return Answer(std::unexpected(loaded->error()));
  if (!history) co_return Answer(std::nullopt);
  auto [adopt_tx, adopt_rx] = runtime::oneshot::channel<std::expected<AdoptAnswer, std::string>>();
  if (!send_to_crdt_actor(sender, CrdtActorRequest::AdoptEntry{std::move(*history), std::move(adopt_tx), true}))
    co_return Answer(std::unexpected(std::string("CRDT actor shut down")));
  auto adopted = co_await adopt_rx.recv();
  if (!adopted) co_return Answer(std::unexpected(std::string("Reply channel closed")));
  if (!*adopted) co_return Answer(std::unexpected(adopted->error()));
  co_return Answer(std::move(**adopted));
}

std::optional<CrdtActorHandle> take_actor_if(ManagerState& locked, const std::string& relative_path,
                                             const CrdtActorSender& sender) {
  auto it = locked.actors.find(relative_path);
  if (it == locked.actors.end() || !(it->second.sender() == sender)) return std::nullopt;
  auto node = locked.actors.extract(it);
  return std::move(node.mapped());
}

asio::awaitable<std::expected<CrdtActorSender, std::string>> ensure_crdt_actor(SharedManagerState& state,
                                                                               std::string relative_path,
                                                                               std::string absolute_path,
                                                                               std::optional<std::string> trace_id) {
  auto [tx, rx] = runtime::oneshot::channel<std::expected<Bytes, std::string>>();
  CrdtActorSender sender;
  {
    auto guard = co_await state.lock();
    auto it = guard->actors.find(relative_path);
    if (it != guard->actors.end()) co_return it->second.sender();
    auto handle = spawn_crdt_actor();
    if (!handle) co_return std::unexpected(handle.error());
    if (auto s = send_to_crdt_actor(
            handle->sender(), CrdtActorRequest::LoadFile{std::move(absolute_path), std::nullopt, false, std::move(tx)},
            std::move(trace_id));
        !s)
      co_return std::unexpected(s.error());
    sender = handle->sender();
    guard->actors.insert_or_assign(relative_path, std::move(*handle));
  }
  auto reply = co_await rx.recv();
  if (reply && *reply) co_return sender;
  std::string error = reply ? reply->error() : std::string("actor died while loading");
  std::optional<CrdtActorHandle> dropped;
  {
    auto guard = co_await state.lock();
    dropped = take_actor_if(*guard, relative_path, sender);
  }
  dropped.reset();  // ending the actor joins its thread: done after the table is released
  co_return std::unexpected(std::move(error));
}

void emit_sync_crdt_update(const EventSink& app, const SyncCrdtUpdate& payload) {
  if (!app) return;
  util::Json j = util::Json::object();
  j["space_id"] = payload.space_id;
  j["relative_path"] = payload.relative_path;
  util::Json::array_t bytes;
  bytes.reserve(payload.update.size());
  for (auto b : payload.update) bytes.emplace_back(b);
  j["update"] = util::Json(std::move(bytes));
  if (payload.replaced_with) j["replaced_with"] = *payload.replaced_with;
  else j["replaced_with"] = nullptr;
  app("sync-crdt-update", j);
  // The JSON library's destructor first moves every element of an array onto a stack of its own
  // (against deep recursion); the flat array of numbers is cleared directly instead.
  j["update"].get_ref<util::Json::array_t&>().clear();
}

void notify_own_write(const std::optional<std::string>& path, const Bytes& update, bool item_conflicts_changed) {
  if (!path) return;
  if (!item_conflicts_changed && update.empty()) return;
  (void)own_writes_channel().send(OwnWrite{*path, update, item_conflicts_changed});
}

std::expected<std::pair<Document, bool>, std::string> open_document_for_file(const std::string& path,
                                                                             const std::optional<fs::path>& root,
                                                                             const std::string& crdt_id) {
  const fs::path space_root = root.value_or(fs::path());
  auto sidecar = crdt::sidecar_path(space_root, crdt_id);
  if (!sidecar) return std::unexpected(sidecar.error());
  bool seeded = true;
  if (*sidecar) {
    std::error_code ec;
    auto st = fs::status(**sidecar, ec);
    seeded = ec || !fs::exists(st);
  }
  auto doc = crdt::load_document_for_file(path, space_root, crdt_id);
  if (!doc) return std::unexpected(doc.error());
  return std::pair<Document, bool>(std::move(*doc), seeded);
}

std::optional<std::string> write_state_unflushed(const Document& doc, const fs::path& root,
                                                 const std::string& crdt_id) {
  auto state_file = crdt::sidecar_path(root, crdt_id);
  if (!state_file) return state_file.error();
  if (!*state_file) return std::nullopt;
  const Bytes state = crdt::encode_document_state(doc);
  const std::string_view bytes(reinterpret_cast<const char*>(state.data()), state.size());
  // A document loaded from its state file and not changed since is there already: rewriting it
  // would replace the file under the lock of the states folder, which every actor shares.
  if (platform::file_holds(**state_file, bytes)) return std::nullopt;
  auto written = platform::write_unflushed(**state_file, bytes);
  if (!written) return written.error();
  return std::nullopt;
}

void persist_actor_document(Document& doc, const std::optional<std::string>& path, std::optional<std::string_view> text,
                            bool durable) {
  if (!path) return;
  auto found = crdt::file_id_for_path(*path);
  if (!found.root) return;
  std::optional<std::string> error;
  // The text first (written only when it differs), then the state.
  if (text) {
    if (auto w = crdt::write_document_text(*path, *text, crdt::document_line_ending(doc)); !w) error = w.error();
  }
  if (!error) {
    if (!durable) {
      error = write_state_unflushed(doc, *found.root, found.crdt_id);
    } else if (auto s = crdt::save_document_state(doc, *found.root, found.crdt_id); !s) {
      error = s.error();
    }
  }
  if (error) {
    log::error("CRDT", "crdt_shadow_save_failed", "could not persist CRDT state: " + *error,
               {{"path", *path}, {"crdt_id", found.crdt_id}});
  }
}

std::expected<Bytes, std::string> encode_update_since(const Document& doc, const Bytes& state_vector) {
  if (auto sv = ycrdt::decode_state_vector(state_vector); !sv)
    return std::unexpected("Failed to decode state vector: " + sv.error());
  auto update = doc.doc.encode_state_as_update(state_vector);
  if (!update) return std::unexpected("Failed to decode state vector: " + update.error());
  return std::move(*update);
}

Bytes encode_full_history(const Document& doc) { return crdt::encode_document_state(doc); }

namespace {
std::string render_sv(const ycrdt::StateVector& sv) {
  std::string out = "{";
  bool first = true;
  for (const auto& [client, clock] : sv) {
    if (!first) out += ", ";
    first = false;
    out += std::to_string(client) + ":" + std::to_string(clock);
  }
  return out + "}";
}
}  // namespace

std::string describe_state_vector(const Document& doc) { return render_sv(doc.doc.state_vector()); }

std::string describe_encoded_state_vector(const Bytes& encoded) {
  auto sv = ycrdt::decode_state_vector(encoded);
  if (!sv) return "<undecodable: " + sv.error() + ">";
  return render_sv(*sv);
}

void shutdown_crdt_actor(CrdtActorHandle handle) {
  CrdtActorHandle ending = std::move(handle);  // its destruction sends Shutdown and joins
}

}  // namespace vorn::sync

// Conflict copies: listing each copy with its original, and settling a pair (keep one, keep both
// under a new name, or merge the two texts line by line).

#include <algorithm>

#include "commands/common.hpp"
#include "commands/safe_ops.hpp"
#include "crdt/bridge.hpp"
#include "crdt/conflict.hpp"
#include "crdt/device.hpp"
#include "crdt/line_merge.hpp"
#include "watcher/reconciler.hpp"
#include "workspace/operations.hpp"
#include "workspace/path_guard.hpp"

namespace vorn::desktop::commands {

namespace {

// Works out conflict pairs from a fresh listing of the space's files for each request, and settles
// one named pair by rewriting the original, deleting the copy or renaming it. Both registered
// bodies start from this same search and keep no result between calls, so a choice applies only to
// a pair the current files still form. Settling then checks both paths, reads both texts before
// changing anything, and writes the original before it deletes the copy.
std::vector<crdt::ConflictCopy> find_conflict_copies(const std::string& space_path) {
  crdt::ConflictListing listing;
  for (const auto& [rel, meta] : watcher::list_space_files(space_path).files) {
    listing.files[rel] = {meta.size, meta.updated_at};
  }
  listing.own_device_name = crdt::sanitize_device_name(crdt::device_label());
  std::vector<crdt::ConflictCopy> out;
  // The listing must be complete, own device name included, before this loop: every lookup gets
  // the whole listing, not just its own entry.
  for (const auto& [rel, entry] : listing.files) {
    if (auto pair = crdt::find_conflict_pair(listing, rel, entry.size, entry.modified_secs)) {
      out.push_back(std::move(*pair));
    }
  }
  std::sort(out.begin(), out.end(),
            [](const crdt::ConflictCopy& a, const crdt::ConflictCopy& b) { return a.copy.rel_path < b.copy.rel_path; });
  return out;
}

// Code 0 carries no system error to describe, and EILSEQ is left out too, so in both cases the
// error's own message is shown.
std::string io_text(const platform::IoError& e) {
  return e.code != 0 && e.code != EILSEQ ? os_error(e.code) : e.message;
}

// True for "." and "..", for "..." and also for an empty string, since none of them holds a
// character other than a dot.
bool only_dots(std::string_view s) { return s.find_first_not_of('.') == std::string_view::npos; }

CommandResult as_result(const std::expected<void, std::string>& done) {
  if (!done) return std::unexpected(done.error());
  return nullptr;
}

CommandResult resolve_conflict(FrontendEmitter& emitter, const BlobStore* blob, const std::string& space_path,
                               const std::string& space_id, const std::string& original_rel,
                               const std::string& copy_rel, const ConflictChoice& choice) {
  // The pair comes from a screen that may be out of date, so it is looked up again; both paths
  // must match within the same pair.
  const auto pairs = find_conflict_copies(space_path);
  const bool listed = std::any_of(pairs.begin(), pairs.end(), [&](const crdt::ConflictCopy& c) {
    return c.original.rel_path == original_rel && c.copy.rel_path == copy_rel;
  });
  if (!listed) return std::unexpected(copy_rel + " is no longer a conflicting copy of " + original_rel);

  const fs::path root(space_path);
  for (const auto* rel : {&original_rel, &copy_rel}) {
    if (auto checked = workspace::check_space_relative_path(*rel); !checked) {
      return std::unexpected(std::string(workspace::reason(checked.error())));
    }
  }
  auto original = resolve_beneath(root, original_rel, "resolve", true);
  if (!original) return std::unexpected(original.error());
  auto copy = resolve_beneath(root, copy_rel, "resolve", true);
  if (!copy) return std::unexpected(copy.error());

  // Both texts are read whatever the choice is, so an unreadable side stops even the choices that
  // do not use its text, before any change is made.
  auto ours = crdt::read_text_lf(*original);
  if (!ours) return std::unexpected("could not read " + original->string() + ": " + io_text(ours.error()));
  auto theirs = crdt::read_text_lf(*copy);
  if (!theirs) return std::unexpected("could not read " + copy->string() + ": " + io_text(theirs.error()));

  auto write_original = [&](const std::string& text) -> std::expected<void, std::string> {
    auto written = crdt::write_document_text(*original, text);
    if (!written) return std::unexpected(written.error());
    return {};
  };
  auto delete_copy = [&] {
    return delete_file_in_space(emitter, space_path, space_id, copy_rel, blob, trash::TrashCause::ConflictResolved);
  };

  using Kind = ConflictChoice::Kind;
  switch (choice.kind) {
    case Kind::KeepOriginal: return as_result(delete_copy());
    case Kind::KeepCopy: {
      // The copy still holds the chosen text until this write succeeds; returning on failure
      // leaves it in place.
      if (auto w = write_original(*theirs); !w) return std::unexpected(w.error());
      return as_result(delete_copy());
    }
    case Kind::Merge: {
      if (!crdt::is_mergeable_text(copy_rel)) {
        return std::unexpected(copy_rel + " is not plain text, so its two copies cannot be merged line by line");
      }
      // The original's lines go in first and the copy's second, and the result lands in the
      // original. As above, the copy is deleted only after the write succeeded.
      if (auto w = write_original(crdt::merge_lines(*ours, *theirs)); !w) return std::unexpected(w.error());
      return as_result(delete_copy());
    }
    case Kind::KeepBoth: {
      const std::string name = trim_unicode(choice.new_name);
      // The new name is one path component, so "a/b", "a\b", ".." and a blank name are refused.
      // The message quotes the name as typed, before trimming.
      if (name.empty() || name.find_first_of("/\\") != std::string::npos || only_dots(name)) {
        return std::unexpected("\"" + choice.new_name + "\" is not a file name");
      }
      // A name that kept the suffix could be listed as a conflict again, and the pair would not be
      // settled.
      if (crdt::strip_conflict_suffix(name)) {
        return std::unexpected(
            "\"" + name + "\" still reads as a conflict copy; choose a name without \"(conflict from \xE2\x80\xA6)\"");
      }
      // The file stays in the copy's folder: with the name "b.md", "notes/a.md" becomes
      // "notes/b.md", while a copy at the top of the space becomes plain "b.md".
      const auto slash = copy_rel.rfind('/');
      const std::string target = slash == std::string::npos ? name : copy_rel.substr(0, slash) + "/" + name;
      events::EventSink sink = [&emitter](const std::string& n, const util::Json& p) { emitter.emit(n, p); };
      return as_result(workspace::rename_file_in_space(sink, space_path, space_id, copy_rel, target));
    }
  }
  return std::unexpected(std::string("unknown choice"));
}

}  // namespace

void register_conflict_bodies() {
  register_body("list_conflicts", AsyncBody([](App&, Args a) -> asio::awaitable<CommandResult> {
                  auto job = [path = a.str(0)]() -> CommandResult {
                    util::Json out = util::Json::array();
                    for (const auto& c : find_conflict_copies(path)) out.push_back(crdt::conflict_copy_json(c));
                    return out;
                  };
                  auto running = on_blocking_pool(std::move(job));
                  auto done = co_await std::move(running);
                  co_return done;
                }));
  register_body("resolve_conflict", AsyncBody([](App& app, Args a) -> asio::awaitable<CommandResult> {
                  auto blob = app.states().get<BlobStore>();
                  // The job owns the arguments and its own handle to the blob store because it
                  // runs on another thread; app is held by reference and must outlive it.
                  auto job = [&app, blob, a = std::move(a)]() -> CommandResult {
                    return resolve_conflict(app, blob.get(), a.str(0), a.str(1), a.str(2), a.str(3),
                                            a.conflict_choice(4));
                  };
                  auto running = on_blocking_pool(std::move(job));
                  auto done = co_await std::move(running);
                  co_return done;
                }));
}

}  // namespace vorn::desktop::commands

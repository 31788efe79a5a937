// The sheet command: runs one verb of the sheets engine on a file (CSV files by their own verbs),
// credits the coming write against the watcher's echo, turns an empty file into a new sheet on
// first use, and brings the file's CRDT history up to date after a write.

#include <sys/stat.h>
#include <array>

#include "app.hpp"
#include "commands/common.hpp"
#include "crdt/bridge.hpp"
#include "crdt/document.hpp"
#include "crdt/file_lookup.hpp"
#include "host_api/host_api.hpp"
#include "sheets/csv_engine.hpp"
#include "sheets/vnss_engine.hpp"
#include "sheets/vnss_format.hpp"
#include "sync/sync.hpp"
#include "util/log.hpp"
#include "workspace/anti_loop.hpp"

namespace vorn::desktop::commands {

namespace {

constexpr std::string_view kTarget = "vorn_lib::commands::vnss_commands";

// `writes` decides two things in vnss_execute: whether the coming change is credited in advance,
// and whether the CRDT step follows.
struct Verb {
  std::string_view name;
  bool writes;
};
// A verb missing from this table counts as one that does not write. run_sheet_verb refuses it
// outright, but run_csv_verb does not consult the table, so a CSV verb added only there would
// change the file without a credit or a CRDT update.
constexpr std::array<Verb, 12> VERBS = {{
    {"info", false},
    {"row_list", false},
    {"evict", false},
    {"cell_set", true},
    {"cell_clear", true},
    {"row_add", true},
    {"row_insert_above", true},
    {"row_insert_below", true},
    {"row_delete", true},
    {"column_add", true},
    {"column_delete", true},
    {"cell_fill_range", true},
}};

// The result points into the constant table and stays valid for the whole run; null means an
// unknown verb.
const Verb* find_verb(std::string_view name) {
  for (const auto& v : VERBS) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

void vnss_log(log::Level level, std::string_view code, const std::string& message) {
  log::write_to(kTarget, level, "VNSS", code, message);
}

// The verb's arguments: only an object is read; a number counts only as a JSON integer of zero
// or more (2.0, -1 and "2" count as missing).
class VerbArgs {
 public:
  // Anything that is not an object is replaced by an empty one, so each getter then reports its
  // key as missing.
  explicit VerbArgs(const util::Json& args) : args_(args.is_object() ? args : util::Json::object()) {}
  std::optional<std::uint64_t> opt_u64(const char* key) const {
    auto it = args_.find(key);
    if (it == args_.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
  }
  // A missing or unusable number becomes the fallback, so cell_set without "r" addresses row 0.
  std::uint64_t u64(const char* key, std::uint64_t fallback = 0) const { return opt_u64(key).value_or(fallback); }
  std::optional<std::string> text(const char* key) const {
    auto it = args_.find(key);
    if (it == args_.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  }
  // The pointer leads into this object's own copy and must not outlive it. Null covers both a
  // missing key and a value that is not an array.
  const util::Json* list(const char* key) const {
    auto it = args_.find(key);
    if (it == args_.end() || !it->is_array()) return nullptr;
    return &*it;
  }

 private:
  util::Json args_;
};

// The comparison is case-sensitive: "a.csv" takes the CSV verbs, "a.CSV" goes to the sheet engine.
bool is_csv(const std::string& path) { return fs::path(path).extension() == ".csv"; }

// Empty for a missing path, a failed stat and anything that is not a regular file. Callers must
// keep that apart from a size of 0, which means an existing empty file.
std::optional<std::uint64_t> file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return std::uint64_t(st.st_size);
}

constexpr std::string_view kEmptyCsv =
    ",,,,\n,,,,\n,,,,\n,,,,\n,,,,\n,,,,\n,,,,\n,,,,\n,,,,\n,,,,\n";  // ten rows of five empty fields

CommandResult ok_status() { return util::Json{{"status", "ok"}}; }

// The sheet page of row_list: a missing or empty file becomes a new sheet first; other read
// errors fail.
CommandResult vnss_row_list(const std::string& path, std::uint64_t offset, std::uint64_t limit) {
  auto first = host_api::host_api_read_file(path);
  const auto size = file_size(path);
  // Both signs are needed. A file that exists but cannot be read still has a size, so it ends in
  // the error branch below instead of being replaced by a new sheet.
  const bool absent = !size && !first;
  if (absent || (first && first->empty())) {
    if (auto made = sheets::vnss_init_sheet(path); !made) return std::unexpected(made.error());
  } else if (!first) {
    return std::unexpected(first.error());
  }
  // The first read was made without the lock and only decided whether a sheet had to be created.
  // The text is read again under the lock, which is held until the return, because the file may
  // have changed in between.
  auto lock = host_api::host_api_lock_file(path);
  if (!lock) return std::unexpected(lock.error());
  auto text = host_api::host_api_read_file(path);
  if (!text) return std::unexpected(text.error());
  auto sheet = sheets::parse_vnss(*text);
  if (!sheet) return std::unexpected(sheet.error());
  std::vector<std::vector<sheets::VnssCell>> taken;
  // Comparing `k - offset` with the limit avoids the sum offset + limit, which could overflow for
  // a huge limit. Offset 3 and limit 2 take rows 3 and 4; an offset past the end gives an empty
  // page.
  for (std::uint64_t k = offset; k < sheet->rows.size() && k - offset < limit; ++k)
    taken.push_back(sheet->rows[k].cells);
  auto rows = sheets::cells_to_json(taken);
  if (!rows) return std::unexpected(rows.error());
  util::Json columns = util::Json::array();
  for (const auto& c : sheet->metadata.columns) columns.push_back(c);
  util::Json out = util::Json::object();
  out["capabilities"] = {{"canSort", true}, {"hasFormulas", true}};
  out["columns"] = std::move(columns);
  out["rows"] = std::move(*rows);
  out["status"] = "ok";
  // The size of the whole sheet, not of the page, so the caller can tell whether more rows follow.
  out["totalRows"] = sheet->rows.size();
  return out;
}

CommandResult run_csv_verb(const std::string& verb, const std::string& path, const VerbArgs& args) {
  // Reduces an engine result to its error or the bare ok status. The sheet verbs differ here:
  // after a write they answer with the file's info.
  auto status = [](const sheets::CsvResult& r) -> CommandResult {
    if (!r) return std::unexpected(r.error());
    return ok_status();
  };
  if (verb == "row_list") return sheets::csv_row_list(path, args.u64("offset"), args.u64("limit", 200));
  if (verb == "cell_set")
    return status(sheets::csv_set_cell(path, args.u64("r"), args.u64("c"), args.text("value").value_or("")));
  if (verb == "cell_clear") return status(sheets::csv_set_cell(path, args.u64("r"), args.u64("c"), ""));
  if (verb == "row_add") return status(sheets::csv_insert_row(path, std::string("[]"), std::nullopt));
  if (verb == "row_insert_above") return status(sheets::csv_insert_row(path, std::string("[]"), args.u64("index")));
  // Below row 4 means inserting at position 5. row_add passes no position at all.
  if (verb == "row_insert_below") return status(sheets::csv_insert_row(path, std::string("[]"), args.u64("index") + 1));
  if (verb == "row_delete") return status(sheets::csv_delete_row(path, args.u64("index")));
  if (verb == "column_add") return status(sheets::csv_add_column(path));
  if (verb == "column_delete") return status(sheets::csv_delete_column(path, std::to_string(args.u64("index"))));
  if (verb == "cell_fill_range") {
    return status(sheets::csv_fill_range(path, args.u64("source_row"), args.u64("source_col"), args.u64("start_row"),
                                         args.u64("end_row"), args.u64("start_col"), args.u64("end_col")));
  }
  return std::unexpected("Unknown csv verb: " + verb);
}

CommandResult run_sheet_verb(const std::string& verb, const std::string& path, const VerbArgs& args) {
  // This test comes first because the chain below ends in a plain else: an unknown verb must not
  // get that far.
  if (find_verb(verb) == nullptr) {
    return std::unexpected("Unknown vnss verb: " + verb + " (add it to VERBS, with whether it writes)");
  }
  if (verb == "info") return sheets::vnss_info(path);
  if (verb == "row_list") return vnss_row_list(path, args.u64("offset"), args.u64("limit", 200));
  // Nothing is read or written for this verb, and vnss_execute likewise exempts it from filling an
  // empty file.
  if (verb == "evict") return ok_status();
  sheets::VerbResult done;
  if (verb == "cell_set") {
    done = sheets::vnss_set_cell(path, args.u64("r"), args.u64("c"), args.text("value").value_or(""));
  } else if (verb == "cell_clear") {
    done = sheets::vnss_set_cell(path, args.u64("r"), args.u64("c"), "");
  } else if (verb == "row_add") {
    // Stays empty when no "data" array was given, which is distinct from an empty array. Elements
    // that are not strings are dropped and the rest close up: ["a", 1, "b"] becomes ["a","b"], so
    // "b" is the second value.
    std::optional<std::string> data;
    if (const util::Json* list = args.list("data")) {
      util::Json texts = util::Json::array();
      for (const auto& e : *list) {
        if (e.is_string()) texts.push_back(e);
      }
      data = util::write_json_compact(texts);
    }
    done = sheets::vnss_insert_row(path, data, false, 0);
  } else if (verb == "row_insert_above") {
    done = sheets::vnss_insert_row(path, std::string("[]"), true, args.u64("index"));
  } else if (verb == "row_insert_below") {
    // Index 4 inserts at 5; a missing index counts as 0 and inserts at 1.
    done = sheets::vnss_insert_row(path, std::string("[]"), true, args.opt_u64("index").value_or(0) + 1);
  } else if (verb == "row_delete") {
    done = sheets::vnss_delete_row(path, args.u64("index"));
  } else if (verb == "column_add") {
    done = sheets::vnss_add_column(path, args.text("name").value_or("New Col"));
  } else if (verb == "column_delete") {
    done = sheets::vnss_delete_column(path, std::to_string(args.u64("index")));
  } else {
    // Reached by elimination, for cell_fill_range. A new verb in VERBS needs its own branch above,
    // or it would run as a range fill.
    done = sheets::vnss_fill_range(path, args.u64("source_row"), args.u64("source_col"), args.u64("start_row"),
                                   args.u64("end_row"), args.u64("start_col"), args.u64("end_col"));
  }
  if (!done) return std::unexpected(done.error());
  return sheets::vnss_info(path);
}

// The stored-state road: the file's document refreshed from the disk and saved.
void refresh_stored_state(const std::string& path, const std::string& relative) {
  // Called from crdt_step on a blocking thread when no running session takes the file. A file
  // without a root is left alone silently. Later failures are only logged, since the sheet itself
  // has already been written.
  auto answer = crdt::file_id_for_path(path);
  if (!answer.root) return;
  auto doc = crdt::load_document_for_file(path, *answer.root, answer.crdt_id);
  if (!doc) {
    vnss_log(log::Level::Warn, "crdt_load_failed", "could not load CRDT state for " + relative + ": " + doc.error());
    return;
  }
  if (auto saved = crdt::save_document_state(*doc, *answer.root, answer.crdt_id); !saved) {
    vnss_log(log::Level::Warn, "crdt_persist_failed",
             "could not persist CRDT state for " + relative + ": " + saved.error());
    return;
  }
  vnss_log(log::Level::Debug, "crdt_refreshed", "sync not running; " + relative + " written and CRDT updated");
}

// Runs after a successful write and picks one of two roads: the running session when the file lies
// in its space, else the stored state on disk. Strings are taken by value because the coroutine
// suspends. Failures end the step or are logged; none changes the command's answer.
asio::awaitable<void> crdt_step(App& app, std::string path, std::shared_ptr<workspace::AntiLoop> anti_loop) {
  auto where_job = [path] { return crdt::file_id_for_path(path); };
  auto locating = runtime::spawn_blocking(std::move(where_job));
  auto located = co_await locating.join();
  if (!located || !located->root) co_return;
  const fs::path root = *located->root;
  const fs::path rel_path = fs::path(path).lexically_relative(root);
  std::string relative = rel_path.generic_string();
  // With root /s, the path /s/a/b gives a/b, while /t/x gives ../t/x and is refused. Emptiness is
  // tested first because begin() of an empty path must not be dereferenced. Comparing the whole
  // first component lets a file named "..notes" pass.
  if (rel_path.empty() || *rel_path.begin() == "..") co_return;
  // On POSIX generic_string leaves a backslash as it is, so it is turned into a slash here.
  for (auto& c : relative) {
    if (c == '\\') c = '/';
  }
  auto read_job = [path] { return platform::read_file(path); };
  auto reading = runtime::spawn_blocking(std::move(read_job));
  auto text = co_await reading.join();
  // There are two layers of failure: the outer one is the job itself and ends the step silently,
  // the inner one is the read and is logged.
  if (!text) co_return;
  if (!*text) {
    const auto& e = text->error();
    vnss_log(log::Level::Warn, "crdt_reread_failed",
             "could not re-read " + relative + " to update the CRDT: " + (e.code != 0 ? os_error(e.code) : e.message));
    co_return;
  }
  std::shared_ptr<sync::SpaceSyncManager> manager;
  auto state = app.states().get<SyncState>();
  if (state) {
    auto locking = state->manager.lock();
    // The guard lives to the end of the enclosing block, so the slot stays locked during the send
    // and stop_sync has to wait for it.
    auto guard = co_await std::move(locking);
    manager = *guard;
    // A file outside the running session's space is not the session's to send.
    std::error_code ec;
    // Both paths are resolved first, so two spellings of one folder, such as one through a link,
    // compare equal. Dropping the manager here sends the file down the stored-state road.
    if (manager && (manager->space_path.empty() ||
                    fs::weakly_canonical(manager->space_path, ec) != fs::weakly_canonical(root, ec))) {
      manager.reset();
    }
    if (manager) {
      auto ctx = sync::make_sync_context(*manager);
      auto propagating = sync::propagate_local_change(std::move(ctx), relative, std::move(**text), std::nullopt, false);
      auto sent = co_await std::move(propagating);
      // Refusals are told apart by how the message begins, so the text tested below must stay in
      // step with the one the sync layer produces. Other refusals keep the credit and are only
      // logged.
      if (!sent) {
        // No actor took the text, so no write will follow that the credit could cover.
        if (sent.error().starts_with("No CRDT actor for file")) workspace::anti_loop_withdraw(*anti_loop, path);
        vnss_log(log::Level::Warn, "sync_refused",
                 "sync refused the sheet write for " + relative + ": " + sent.error());
      }
      // Also taken after a refusal: while a session covers the file's space, the stored state is
      // not refreshed from here.
      co_return;
    }
  }
  auto refresh_job = [path, relative] { refresh_stored_state(path, relative); };
  auto refreshing = runtime::spawn_blocking(std::move(refresh_job));
  (void)co_await refreshing.join();
}

asio::awaitable<CommandResult> vnss_execute(App& app, Args a) {
  std::string verb = a.str(0);
  std::string path = a.str(1);
  util::Json raw_args = a.json(2);
  // A NUL inside the path would cut it short in C calls such as stat, which would then look at a
  // different file.
  if (auto refused = refuse_nul(path)) co_return std::unexpected(*refused);
  // An unknown verb is not refused here. It counts as not writing, and the engine functions supply
  // the error text.
  const Verb* entry = find_verb(verb);
  const bool writes = entry != nullptr && entry->writes;
  auto anti_loop = anti_loop_of(app);

  // The job owns copies of all it uses, since it runs on another thread. It returns the command's
  // answer together with a flag saying whether the CRDT step is due.
  auto run_job = [verb, path, raw_args, writes, anti_loop]() -> std::pair<CommandResult, bool> {
    const VerbArgs args(raw_args);
    const auto size = file_size(path);
    // Only an existing file of size 0 qualifies. A missing file has no size and is left to the
    // verb, of which row_list creates the sheet itself.
    const bool empty_file = verb != "evict" && size && *size == 0;
    const bool credited = writes || empty_file;
    // The credit is given before the file is touched, because the watcher may notice the change
    // before the verb has returned.
    if (credited) workspace::anti_loop_expect_write(*anti_loop, path);
    bool initialised = false;
    if (empty_file) {
      if (is_csv(path)) {
        // The lock ends with this branch, so it is no longer held when the verb runs below. A
        // failure to lock is folded into `written`, which gives both failures the same exit.
        auto lock = host_api::host_api_lock_file(path);
        auto written = lock ? host_api::host_api_write_file(path, std::string(kEmptyCsv))
                            : std::expected<void, std::string>(std::unexpected(lock.error()));
        if (!written) {
          workspace::anti_loop_withdraw(*anti_loop, path);
          return {std::unexpected(written.error()), false};
        }
      } else if (auto made = sheets::vnss_init_sheet(path); !made) {
        workspace::anti_loop_withdraw(*anti_loop, path);
        return {std::unexpected(made.error()), false};
      }
      vnss_log(log::Level::Info, "sheet_initialised", "initialised empty sheet: " + path);
      initialised = true;
    }
    CommandResult result = is_csv(path) ? run_csv_verb(verb, path, args) : run_sheet_verb(verb, path, args);
    // A credit for a write that did not happen would swallow the next real edit.
    if (!result && credited && !initialised) workspace::anti_loop_withdraw(*anti_loop, path);
    // "info" on an empty sheet file does not write by itself but did initialise it, so the CRDT
    // step follows; on a filled file the flag is false. If the verb fails after an initialisation
    // the step is skipped, yet the credit stays, because the initial write did happen.
    return {std::move(result), (writes || initialised) && result.has_value()};
  };
  auto running = runtime::spawn_blocking(std::move(run_job));
  auto ran = co_await running.join();
  // This is a failure of the job itself, as opposed to an error the verb returned, which travels
  // inside the pair.
  if (!ran) co_return std::unexpected(ran.error().message);
  if (ran->second) {
    // Awaited before the answer goes out, so the caller gets its reply only once the CRDT step has
    // ended.
    auto stepping = crdt_step(app, path, anti_loop);
    co_await std::move(stepping);
  }
  co_return std::move(ran->first);
}

}  // namespace

void register_vnss_bodies() { register_body("vnss_execute", AsyncBody(vnss_execute)); }

}  // namespace vorn::desktop::commands

/*
 * Settles what happens when a peer's full history of a file meets our own, and writes the copy
 * that keeps a text about to be replaced. The choice works on two texts and a few flags without
 * touching the disk, so two devices that see the same texts from opposite sides get answers that
 * fit together. Writing the copy is a separate step, which reads the current file just to learn
 * its line ends.
 */
#include "crdt/adopt.hpp"

#include <vector>

#include "crdt/bridge.hpp"
#include "crdt/conflict.hpp"
#include "paths.hpp"
#include "platform/files.hpp"

namespace vorn::crdt {

namespace fs = std::filesystem;

std::string_view adopt_outcome_name(AdoptOutcome o) {
  switch (o) {
    case AdoptOutcome::Adopt: return "Adopt";
    case AdoptOutcome::Keep: return "Keep";
    case AdoptOutcome::Merge: return "Merge";
    case AdoptOutcome::SetAside: return "SetAside";
  }
  return "Adopt";
}

namespace {

// The views point into `text`, which must outlive them. A final newline adds no empty last line,
// so "a\r\nb\n" gives "a" and "b"; a CR is dropped before a newline but stays on a last line that
// has none.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    std::string_view line = text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = nl + 1;
  }
  return lines;
}

}  // namespace

bool covers_text(std::string_view outer, std::string_view inner) {
  if (inner.empty()) return true;
  if (outer.size() >= inner.size() && (outer.starts_with(inner) || outer.ends_with(inner))) return true;
  auto outer_lines = split_lines(outer);
  // A match uses up its outer line, so repeats count: two inner lines "a" need two in the outer
  // text. Taking the first match is enough, as it leaves the most outer lines for the rest.
  std::size_t o = 0;
  for (std::string_view line : split_lines(inner)) {
    while (o < outer_lines.size() && outer_lines[o] != line) ++o;
    if (o == outer_lines.size()) return false;
    ++o;
  }
  return true;
}

AdoptOutcome choose_adopt_outcome(std::string_view ours, std::string_view theirs, bool shares_a_client,
                                  bool seeded_from_peer, std::optional<bool> both_changed) {
  if (seeded_from_peer || ours == theirs) return AdoptOutcome::Adopt;
  if (shares_a_client && !both_changed.value_or(false)) return AdoptOutcome::Merge;
  // Byte order: compared as byte strings, the shorter one smaller on a tie.
  const bool ours_smaller = ours < theirs;
  // Containment decides just between unrelated histories of files that are not kept whole; a set
  // `both_changed` skips it.
  if (!shares_a_client && !both_changed) {
    const bool theirs_covers = covers_text(theirs, ours);
    const bool ours_covers = covers_text(ours, theirs);
    // Different texts can cover each other, such as "a\nb" and "a\r\nb", because lines are
    // compared without the CR. Byte order then picks the same winner on both devices.
    if (theirs_covers && ours_covers) return ours_smaller ? AdoptOutcome::Adopt : AdoptOutcome::Keep;
    if (theirs_covers) return AdoptOutcome::Adopt;
    if (ours_covers) return AdoptOutcome::Keep;
  }
  // Swapped arguments give the matching answer: with "abc" here and "abd" there, this device sets
  // its copy aside while the other keeps its own.
  return ours_smaller ? AdoptOutcome::SetAside : AdoptOutcome::Keep;
}

bool is_kept_whole(std::string_view path) {
  if (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  auto sep = path.find_last_of("/\\");
  std::string_view name = sep == std::string_view::npos ? path : path.substr(sep + 1);
  std::string ext = crdt::split_extension(name).second;
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext == ".vns";
}

std::set<std::uint64_t> document_client_ids(const Document& doc) {
  std::set<std::uint64_t> ids;
  for (const auto& [client, clock] : doc.doc.state_vector()) ids.insert(client);
  return ids;
}

std::expected<fs::path, std::string> write_conflict_copy(const fs::path& path, std::string_view text,
                                                         std::string_view device_label) {
  fs::path folder = path.parent_path();
  if (folder.empty()) return std::unexpected(path.string() + " has no folder");
  if (!path.has_filename()) return std::unexpected(path.string() + " has no file name");
  const std::string name = path.filename().string();
  std::optional<std::string> current;
  if (auto r = platform::read_file(path); r && paths::is_valid_utf8(*r)) current = std::move(*r);
  const std::string bytes =
      match_line_endings(current ? std::optional<std::string_view>(*current) : std::nullopt, text);
  std::optional<fs::path> candidate;
  for (std::uint32_t n = 1; n <= kMaxConflictCopies; ++n) {
    fs::path c = folder / crdt::conflict_copy_name(name, device_label, n);
    std::error_code ec;
    // This looks at the link itself, so a dangling symbolic link counts as a taken name.
    auto st = fs::symlink_status(c, ec);
    if (ec || st.type() == fs::file_type::not_found) {
      candidate = std::move(c);
      break;
    }
  }
  if (!candidate) return std::unexpected("no free name for a copy of " + name);
  auto written = platform::write_atomically(*candidate, [&](const platform::PieceSink& sink) { sink(bytes); });
  if (!written) {
    if (written.error().step == platform::AtomicWriteError::Step::Write)
      return std::unexpected("could not write a copy of " + name + ": " + written.error().message);
    return std::unexpected(std::move(written.error().message));
  }
  return *candidate;
}

}  // namespace vorn::crdt

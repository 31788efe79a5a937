/*
 * Conflict copies are tied to their originals through the file name alone: a fixed marker, the
 * cleaned name of a device and, from 2 on, a number. Building a name and reading it back are
 * inverse steps that share the marker, and both rely on the cleaning to keep brackets and commas
 * out of the device part. Pairing strips the suffix from a copy's name, looks for the resulting
 * path in the listing and fills a record, which is then turned into JSON. The answer to a conflict
 * comes back as a tagged JSON object and is checked field by field.
 */
#include "crdt/conflict.hpp"

#include <limits>

#include "crdt/diff.hpp"

namespace vorn::crdt {

namespace {

// Written by conflict_copy_name and searched for by strip_conflict_suffix, so changing it makes
// names already on disk unrecognisable. The leading space is part of it.
constexpr std::string_view kMarker = " (conflict from ";

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

// Besides characters that file systems refuse, this covers the ones strip_conflict_suffix reads as
// structure: the first ')' ends the device part and a comma may start the copy number.
bool is_replaced(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case '(':
    case ')':
    case '[':
    case ']':
    case '{':
    case '}':
    case ',':
    case '/':
    case '\\':
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|': return true;
    default: return false;
  }
}

}  // namespace

// The dot stays with the extension, so the two parts joined give the name back: "a.tar.gz" becomes
// "a.tar" and ".gz". A name such as ".profile" is all stem.
std::pair<std::string, std::string> split_extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), {}};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

std::string sanitize_device_name(std::string_view device_name) {
  std::u32string chars = crdt::utf8_to_scalars(device_name);
  // Done before the words are joined, so a replaced character acts as a word break: "Mac (work)"
  // becomes "Mac work".
  for (auto& c : chars)
    if (is_replaced(c)) c = U' ';
  std::u32string joined;
  std::size_t i = 0;
  while (i < chars.size()) {
    while (i < chars.size() && is_white_space(chars[i])) ++i;
    std::size_t start = i;
    while (i < chars.size() && !is_white_space(chars[i])) ++i;
    if (i > start) {
      if (!joined.empty()) joined.push_back(U' ');
      joined.append(chars, start, i - start);
    }
  }
  // The limit counts characters, not bytes. The trailing dots and spaces go after the cut, because
  // the cut itself can leave one at the end.
  if (joined.size() > 40) joined.resize(40);
  while (!joined.empty() && (joined.back() == U'.' || joined.back() == U' ')) joined.pop_back();
  if (joined.empty()) return "another device";
  std::string out;
  for (char32_t c : joined) crdt::append_utf8(out, c);
  return out;
}

// For "notes.md", "Phone" and 2 the result is "notes (conflict from Phone, 2).md". The extension
// stays last, so the copy keeps its file type.
std::string conflict_copy_name(std::string_view file_name, std::string_view device_name, std::uint32_t n) {
  auto [stem, ext] = split_extension(file_name);
  std::string out = stem;
  out += kMarker;
  out += sanitize_device_name(device_name);
  if (n >= 2) {
    out += ", ";
    out += std::to_string(n);
  }
  out += ")";
  out += ext;
  return out;
}

std::optional<std::pair<std::string, std::string>> strip_conflict_suffix(std::string_view name) {
  // The last marker counts, so a copy of a copy loses one suffix at a time.
  auto pos = name.rfind(kMarker);
  if (pos == std::string_view::npos || pos == 0) return std::nullopt;
  std::string_view prefix = name.substr(0, pos);
  std::string_view rest = name.substr(pos + kMarker.size());
  auto close = rest.find(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view inside = rest.substr(0, close);
  std::string_view tail = rest.substr(close + 1);
  // Only an extension may follow the bracket: "a (conflict from Phone) old.md" is an ordinary
  // name.
  if (!tail.empty() && tail.front() != '.') return std::nullopt;
  std::string_view device = inside;
  // In "Phone, 2" the part after the comma is all digits and is dropped, leaving "Phone". Anything
  // else after the comma stays in the device name.
  auto comma = inside.rfind(", ");
  if (comma != std::string_view::npos) {
    std::string_view digits = inside.substr(comma + 2);
    bool all_digits = !digits.empty();
    for (char c : digits)
      if (c < '0' || c > '9') all_digits = false;
    if (all_digits) device = inside.substr(0, comma);
  }
  if (device.empty()) return std::nullopt;
  return std::pair{std::string(prefix) + std::string(tail), std::string(device)};
}

bool is_mergeable_text(std::string_view path) {
  auto slash = path.rfind('/');
  // The folders are cut off first, so that a dot in one of them is not taken for an extension:
  // "v1.md/readme" has none.
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::string ext = split_extension(name).second;
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext == ".md" || ext == ".mdx" || ext == ".txt" || ext == ".log" || ext == ".csv" || ext == ".text" ||
         ext == ".markdown";
}

util::Json file_stat_json(const FileStat& s) {
  util::Json j = util::Json::object();
  j["relPath"] = s.rel_path;
  j["size"] = s.size;
  // An unknown time is written as null, so the key is present either way.
  if (s.modified_ms) j["modifiedMs"] = *s.modified_ms;
  else j["modifiedMs"] = nullptr;
  return j;
}

util::Json conflict_copy_json(const ConflictCopy& c) {
  util::Json j = util::Json::object();
  j["original"] = file_stat_json(c.original);
  j["copy"] = file_stat_json(c.copy);
  j["device"] = c.device;
  j["copyIsOurs"] = c.copy_is_ours;
  j["suggestedName"] = c.suggested_name;
  j["mergeable"] = c.mergeable;
  return j;
}

namespace {

// Zero seconds stand for an unknown time. Times too large to multiply by 1000 stop at the maximum
// instead of wrapping round to a small number.
FileStat make_stat(std::string rel, std::uint64_t size, std::uint64_t secs) {
  FileStat s{std::move(rel), size, std::nullopt};
  if (secs != 0) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    s.modified_ms = secs > kMax / 1000 ? kMax : secs * 1000;
  }
  return s;
}

}  // namespace

// A name that merely looks like a copy gives nothing unless its original is listed in the same
// folder. The size and time of the copy come from the caller, those of the original from the
// listing.
std::optional<ConflictCopy> find_conflict_pair(const ConflictListing& listing, std::string_view copy_rel_path,
                                               std::uint64_t size, std::uint64_t modified_secs) {
  auto slash = copy_rel_path.rfind('/');
  std::string_view folder = slash == std::string_view::npos ? std::string_view{} : copy_rel_path.substr(0, slash);
  std::string_view name = slash == std::string_view::npos ? copy_rel_path : copy_rel_path.substr(slash + 1);
  auto stripped = strip_conflict_suffix(name);
  if (!stripped) return std::nullopt;
  auto& [original_name, device] = *stripped;
  std::string original_rel =
      slash == std::string_view::npos ? original_name : std::string(folder) + "/" + original_name;
  auto it = listing.files.find(original_rel);
  if (it == listing.files.end()) return std::nullopt;
  ConflictCopy c;
  c.original = make_stat(original_rel, it->second.size, it->second.modified_secs);
  c.copy = make_stat(std::string(copy_rel_path), size, modified_secs);
  c.device = device;
  // The device part was cleaned when the name was built, so the comparison needs the cleaned form
  // of our own name too.
  c.copy_is_ours = device == listing.own_device_name;
  auto [stem, ext] = split_extension(original_name);
  // Leaves out the marker's words, so "notes (Phone).md" no longer reads as a conflict copy of
  // "notes.md".
  c.suggested_name = stem + " (" + device + ")" + ext;
  c.mergeable = is_mergeable_text(original_rel);
  return c;
}

std::expected<ConflictChoice, std::string> read_conflict_choice(const util::Json& value) {
  if (!value.is_object()) return std::unexpected(std::string("a conflict choice must be an object"));
  auto kind = value.find("kind");
  if (kind == value.end() || !kind->is_string())
    return std::unexpected(std::string("a conflict choice needs a \"kind\" text"));
  const auto& k = kind->get_ref<const std::string&>();
  ConflictChoice c;
  if (k == "keepOriginal") {
    c.kind = ConflictChoice::Kind::KeepOriginal;
  } else if (k == "keepCopy") {
    c.kind = ConflictChoice::Kind::KeepCopy;
  } else if (k == "merge") {
    c.kind = ConflictChoice::Kind::Merge;
  } else if (k == "keepBoth") {
    // The new name is required for this kind alone; the others ignore the field if it is there.
    auto nn = value.find("newName");
    if (nn == value.end() || !nn->is_string())
      return std::unexpected(std::string("the conflict choice \"keepBoth\" needs a \"newName\" text"));
    c.kind = ConflictChoice::Kind::KeepBoth;
    c.new_name = nn->get<std::string>();
  } else {
    return std::unexpected("unknown conflict choice \"" + k + "\"");
  }
  return c;
}

}  // namespace vorn::crdt

#pragma once

// Seeded rounds of random changes made at once on every device of a line of real daemons
// (a — b, or a — b — c), each round followed by quiescence and checks. The test and the bench
// runner both play rounds through `RandomRounds`; a round answers what failed instead of
// asserting, so that the runner can go on and count.
//
// Each round, every device makes two or three changes through its own disk, interleaved with the
// other devices' changes and all made before any watcher reports them: new files (LF or CRLF),
// appends and edits at the top (in the file's own line ends), deletions, renames, a file renamed
// within the watcher's settle window of its creation, an empty folder made, a folder renamed or
// deleted with what it holds; and one path created on two devices at once (different texts, or
// now and then the same text). Then the round waits for quiescence: every device holds the same
// files and every log has been still for a while. The checks:
//   bytes      every device holds the same files with the same bytes, and the same folders (the
//              ones holding something and the empty ones the rounds made: a folder left empty
//              when its last file moved out stays on the device that did it and is pruned on the
//              others)
//   line ends  no file mixes CRLF and LF (every write keeps the file's line ends)
//   lost line  every line a device wrote is on that device: in a file, a conflict copy or the
//              trash, unless that device itself deleted the file that held it
//   echo       a watcher report of a local change ("[WATCHER] file created: …", "file modified",
//              "file deleted", "file renamed", "folder created", a rename announced as a creation)
//              that names no path the device changed itself this round, nor a conflict copy it
//              made: a peer's change taken for a change of this device
//   dropped    a peer's edit discarded ("peer_edit_discarded"), unless it was an edit of a file a
//              device deleted in the same round (the deletion won; the edit's writer keeps the
//              edit in its trash, which "lost line" checks)
//   doctor     `doctor --compare` of each device against the first says they agree
//
// VORN_CONVERGE_SEED replaces the seed (a number, or "random"); VORN_CONVERGE_ROUNDS the rounds.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <set>
#include <sstream>

#include "journey.hpp"

namespace vorn::journey {

struct RoundFailure {
  std::string check;  // "bytes", "line ends", "lost line", "echo", "dropped", "doctor"
  std::string detail;
};

struct RoundReport {
  int round = 0;
  double seconds = 0;
  std::vector<std::string> changes;  // what each device did, in order
  std::vector<RoundFailure> failures;
  bool ok() const { return failures.empty(); }
  std::string text() const {
    std::string out = "round " + std::to_string(round) + ": ";
    if (ok()) return out + "ok";
    out += std::to_string(failures.size()) + " failed check(s)\n";
    for (const auto& f : failures) out += "  [" + f.check + "] " + f.detail + "\n";
    out += "  the round's changes:\n";
    for (const auto& c : changes) out += "    " + c + "\n";
    return out;
  }
};

inline std::uint64_t converge_seed(std::uint64_t fallback) {
  const char* s = std::getenv("VORN_CONVERGE_SEED");
  if (!s || !*s) return fallback;
  if (std::string_view(s) == "random") return std::random_device{}();
  return std::strtoull(s, nullptr, 10);
}

inline int converge_rounds(int fallback) {
  const char* r = std::getenv("VORN_CONVERGE_ROUNDS");
  return r && std::atoi(r) > 0 ? std::atoi(r) : fallback;
}

class RandomRounds : public Journey {
 protected:
  // The longest a round waits for quiescence.
  static constexpr std::chrono::seconds kQuiescence{90};
  // How long every log must have been still.
  static constexpr std::chrono::milliseconds kStill{2000};

  std::vector<Device*> line_;
  std::mt19937_64 rng_;
  int next_ = 0;
  // Per device, the lines it wrote that must still be on it.
  std::map<const Device*, std::set<std::string>> lines_;
  // Per device, what it changed itself this round: paths, and folders (everything beneath).
  struct Own {
    std::set<std::string> paths, folders;
    std::set<std::string> deleted;  // files and folders it deleted
  };
  std::map<const Device*, Own> own_;
  std::map<const Device*, std::size_t> log_start_;
  std::vector<std::string> changes_;
  // The renames of this round on any device, from -> to (files and folders): a device's own
  // change may be reported under the name another device gave the file.
  std::vector<std::pair<std::string, std::string>> renames_;

  // Devices a, b (, c) in a line, each knowing its neighbours only; a makes the space, each next
  // device pairs with the one before it and accepts its offer.
  void line_up(int devices, std::uint64_t seed) {
    rng_.seed(seed);
    static const char* kNames[] = {"a", "b", "c", "d"};
    ASSERT_TRUE(devices >= 2 && devices <= 4);
    for (int i = 0; i < devices; ++i) line_.push_back(&add_device(kNames[i]));
    for (int i = 1; i < devices; ++i) knows(*line_[i - 1], *line_[i]);
    Device& first = *line_.front();
    create_space(first, "rounds");
    write(first, "seed.md", "seed\n");
    ASSERT_NO_FATAL_FAILURE(serve(first, first.space));
    for (int i = 1; i < devices; ++i) {
      Device& d = *line_[i];
      ASSERT_NO_FATAL_FAILURE(serve(d));
      ASSERT_NO_FATAL_FAILURE(pair(d, *line_[i - 1]));
      ASSERT_NO_FATAL_FAILURE(accept_offer(d, *line_[i - 1], d.home / "space"));
      ASSERT_TRUE(arrives(d, "seed.md", "seed\n")) << d.name << " never got the space's first file";
    }
    ASSERT_TRUE(quiet()) << "the devices did not settle after pairing";
  }

  // One round of changes, quiescence and the checks.
  RoundReport play_round(int round) {
    RoundReport report;
    report.round = round;
    const auto started = std::chrono::steady_clock::now();
    changes_.clear();
    own_.clear();
    renames_.clear();
    for (Device* d : line_) log_start_[d] = d->log().size();

    same_path_on_two(round);
    std::vector<int> left;
    for (std::size_t i = 0; i < line_.size(); ++i) left.push_back(2 + static_cast<int>(rng_() % 2));
    for (bool any = true; any;) {
      any = false;
      for (std::size_t i = 0; i < line_.size(); ++i) {
        if (left[i] == 0) continue;
        --left[i];
        any = true;
        change(*line_[i]);
      }
    }

    report.changes = changes_;
    if (!quiet()) report.failures.push_back({"bytes", differences()});
    for (Device* d : line_) {
      const std::string since = d->log().substr(std::min(log_start_[d], d->log().size()));
      for (const std::string& line : echoes(*d, since)) report.failures.push_back({"echo", d->name + ": " + line});
      for (const std::string& line : dropped_edits(since))
        report.failures.push_back({"dropped", d->name + ": " + line});
      for (const std::string& path : mixed_line_ends(*d))
        report.failures.push_back({"line ends", d->name + ": " + path + " mixes CRLF and LF"});
      const std::string missing = missing_lines(*d);
      if (!missing.empty()) report.failures.push_back({"lost line", d->name + " lost:" + missing});
    }
    if (report.ok()) {
      const std::string verdict = doctor_disagreement();
      if (!verdict.empty()) report.failures.push_back({"doctor", verdict});
    }
    report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return report;
  }

 private:
  std::string line_end_of(const std::string& bytes) { return bytes.find("\r\n") != std::string::npos ? "\r\n" : "\n"; }

  std::string new_line(const Device& d) {
    std::string line = "l" + std::to_string(next_++) + "-" + d.name;
    lines_[&d].insert(line);
    return line;
  }
  void note(const Device& d, const std::string& what) { changes_.push_back(d.name + " " + what); }
  void touched(const Device& d, const std::string& path) { own_[&d].paths.insert(path); }

  // A person's deletion: the lines in it are gone from this device by its own hand.
  void deleting(const Device& d, const std::string& bytes) {
    auto& mine = lines_[&d];
    for (auto it = mine.begin(); it != mine.end();) {
      if (bytes.find(*it) != std::string::npos) it = mine.erase(it);
      else ++it;
    }
  }

  // The text files of a space outside ".vorn", relative, sorted.
  static std::vector<std::string> files_of(const Device& d) {
    std::vector<std::string> out;
    for (const auto& [path, digest] : space_digests(d.space))
      if (!path.ends_with("/")) out.push_back(path);
    return out;
  }

  // Two devices create one new path at once, before either watcher sees it.
  void same_path_on_two(int round) {
    const std::size_t first = rng_() % line_.size();
    const std::size_t second = (first + 1 + rng_() % (line_.size() - 1)) % line_.size();
    const bool same_text = rng_() % 4 == 0;
    const std::string path = "same" + std::to_string(round) + ".md";
    for (std::size_t i : {first, second}) {
      Device& d = *line_[i];
      const std::string eol = rng_() % 3 == 0 ? "\r\n" : "\n";
      const std::string text = same_text ? "same text " + std::to_string(round) + eol : new_line(d) + eol;
      write(d, path, text);
      touched(d, path);
      note(d, "creates " + path + (same_text ? " (the same text)" : "") + (eol == "\r\n" ? " (CRLF)" : ""));
    }
  }

  void change(Device& d) {
    const auto files = files_of(d);
    const int op = static_cast<int>(rng_() % 16);
    if (files.empty() || op < 3) {
      const std::string dir = rng_() % 3 == 0 ? "dir" + std::to_string(rng_() % 2) + "/" : "";
      const std::string path = dir + "n" + std::to_string(next_++) + ".md";
      const bool crlf = rng_() % 3 == 0;
      write(d, path, new_line(d) + (crlf ? "\r\n" : "\n"));
      touched(d, path);
      note(d, "creates " + path + (crlf ? " (CRLF)" : ""));
      return;
    }
    if (op == 3) {
      // Renamed while the watcher waits for the new file to settle.
      const std::string made = "early" + std::to_string(next_++) + ".md";
      const std::string moved = "late" + std::to_string(next_++) + ".md";
      const bool crlf = rng_() % 2 == 0;
      write(d, made, new_line(d) + (crlf ? "\r\n" : "\n"));
      const int gap = 50 + static_cast<int>(rng_() % 400);
      std::this_thread::sleep_for(std::chrono::milliseconds(gap));
      fs::rename(d.at(made), d.at(moved));
      touched(d, made);
      touched(d, moved);
      renames_.emplace_back(made, moved);
      note(d, "creates " + made + (crlf ? " (CRLF)" : "") + " and renames it to " + moved + " " + std::to_string(gap) +
                  " ms later");
      return;
    }
    if (op >= 13) {
      folder_change(d, op);
      return;
    }
    const std::string path = files[rng_() % files.size()];
    std::error_code ec;
    if (!fs::is_regular_file(d.at(path), ec)) return;
    const std::string bytes = read(d, path);
    touched(d, path);
    if (op < 8) {
      const std::string line = new_line(d) + line_end_of(bytes);
      const int fd = ::open(d.at(path).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (fd >= 0) {
        (void)!::write(fd, line.data(), line.size());
        ::close(fd);
      }
      note(d, "appends to " + path);
    } else if (op < 10) {
      write(d, path, new_line(d) + line_end_of(bytes) + bytes);
      note(d, "adds a line on top of " + path);
    } else if (op == 10) {
      deleting(d, bytes);
      own_[&d].deleted.insert(path);
      fs::remove(d.at(path), ec);
      note(d, "deletes " + path);
    } else {
      const std::string to = "r" + std::to_string(next_++) + ".md";
      fs::rename(d.at(path), d.at(to), ec);
      touched(d, to);
      renames_.emplace_back(path, to);
      note(d, "renames " + path + " to " + to);
    }
  }

  void folder_change(Device& d, int op) {
    std::error_code ec;
    if (op == 13) {
      const std::string made = "e" + std::to_string(next_++);
      fs::create_directories(d.at(made), ec);
      own_[&d].folders.insert(made);
      note(d, "makes the empty folder " + made);
      return;
    }
    const std::string dir = "dir" + std::to_string(rng_() % 2);
    if (!fs::is_directory(d.at(dir), ec)) return;
    own_[&d].folders.insert(dir);
    if (op == 14) {
      const std::string to = "m" + std::to_string(next_++);
      fs::rename(d.at(dir), d.at(to), ec);
      own_[&d].folders.insert(to);
      renames_.emplace_back(dir, to);
      note(d, "renames the folder " + dir + " to " + to);
      return;
    }
    for (fs::recursive_directory_iterator it(d.at(dir), ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file()) deleting(d, test::read_all(it->path()));
    own_[&d].deleted.insert(dir);
    fs::remove_all(d.at(dir), ec);
    note(d, "deletes the folder " + dir);
  }

  // What the devices are compared by: files with their digests, and the folders that hold
  // something or that the rounds made empty.
  static std::map<std::string, std::string> comparable(const Device& d) {
    std::map<std::string, std::string> out;
    const auto all = space_digests(d.space);
    for (const auto& [path, digest] : all) {
      if (!path.ends_with("/")) {
        out[path] = digest;
        continue;
      }
      const auto next = all.upper_bound(path);
      const bool holds = next != all.end() && next->first.starts_with(path);
      const std::string name = fs::path(path.substr(0, path.size() - 1)).filename().string();
      if (holds || name.starts_with("e")) out[path] = digest;
    }
    return out;
  }

  // Waits until every device holds what the first holds and every log has been still.
  bool quiet() {
    std::map<const Device*, std::uintmax_t> sizes;
    auto still_since = std::chrono::steady_clock::now();
    return eventually(
        [&] {
          bool moved = false;
          for (Device* d : line_) {
            std::error_code ec;
            const std::uintmax_t size = fs::file_size(d->data / "vorn.log", ec);
            if (sizes[d] != size) moved = true;
            sizes[d] = size;
          }
          const auto now = std::chrono::steady_clock::now();
          if (moved) still_since = now;
          if (now - still_since < kStill) return false;
          const auto first = comparable(*line_.front());
          for (Device* d : line_)
            if (comparable(*d) != first) return false;
          return true;
        },
        kQuiescence);
  }

  // The paths the devices do not hold alike, with each device's digest.
  std::string differences() const {
    std::vector<std::map<std::string, std::string>> held;
    std::set<std::string> all;
    for (Device* d : line_) {
      held.push_back(comparable(*d));
      for (const auto& [path, digest] : held.back()) all.insert(path);
    }
    std::string out = "the devices hold different files:";
    for (const auto& path : all) {
      bool same = true;
      for (const auto& h : held) same = same && h.contains(path) && h.at(path) == held.front().at(path);
      if (same) continue;
      out += "\n    " + path + ":";
      for (std::size_t i = 0; i < line_.size(); ++i) {
        const auto it = held[i].find(path);
        out += " " + line_[i]->name + "=" + (it == held[i].end() ? "absent" : it->second.substr(0, 8));
        if (it != held[i].end() && !path.ends_with("/")) {
          std::string bytes = read(*line_[i], path);
          for (std::size_t at = 0; (at = bytes.find('\r', at)) != std::string::npos;) bytes.replace(at, 1, "\\r");
          for (std::size_t at = 0; (at = bytes.find('\n', at)) != std::string::npos;) bytes.replace(at, 1, "|");
          out += "(" + bytes.substr(0, 120) + ")";
        }
      }
    }
    return out;
  }

  // Whether the device changed this path itself this round, under this name or one it had before
  // a rename of this round, or made it as a conflict copy.
  bool own_path(const Device& d, const std::string& path, const std::string& log_since, int depth = 0) {
    const Own& own = own_[&d];
    if (own.paths.contains(path) || own.folders.contains(path)) return true;
    for (const auto& f : own.folders)
      if (path.starts_with(f + "/")) return true;
    for (const auto& p : own.paths)
      if (p.starts_with(path + "/")) return true;  // a folder of a file it made
    if (log_since.find("copy=" + d.at(path).string()) != std::string::npos) return true;
    if (depth > 8) return false;
    for (const auto& [from, to] : renames_) {
      if (path == to && own_path(d, from, log_since, depth + 1)) return true;
      if (path.starts_with(to + "/") && own_path(d, from + path.substr(to.size()), log_since, depth + 1)) return true;
    }
    return false;
  }

  // The watcher's reports of local changes that name no path of the device's own changes.
  std::vector<std::string> echoes(const Device& d, const std::string& log_since) {
    static const std::vector<std::pair<std::string, bool>> kReports = {
        {"[WATCHER] file created: ", false},
        {"[WATCHER] file modified: ", false},
        {"[WATCHER] file deleted: ", false},
        {"[WATCHER] folder created: ", false},
        {"[WATCHER] file renamed: ", true},
        {"[WATCHER] file renamed before its creation went out, announcing it under its new name: ", true},
    };
    std::vector<std::string> out;
    std::istringstream lines(log_since);
    for (std::string line; std::getline(lines, line);) {
      for (const auto& [prefix, pair] : kReports) {
        const auto at = line.find(prefix);
        if (at == std::string::npos) continue;
        std::string named = line.substr(at + prefix.size());
        named = named.substr(0, named.find(" op="));
        std::vector<std::string> paths{named};
        if (pair) {
          const auto arrow = named.find(" -> ");
          paths = {named.substr(0, arrow), arrow == std::string::npos ? "" : named.substr(arrow + 4)};
        }
        if (std::none_of(paths.begin(), paths.end(), [&](const auto& p) { return own_path(d, p, log_since); }))
          out.push_back(line.substr(at));
        break;
      }
    }
    return out;
  }

  // The peers' edits the device discarded, but for those of a file some device deleted this
  // round: the deletion won, and the device that made the edit keeps it in its trash ("lost line"
  // checks that).
  std::vector<std::string> dropped_edits(const std::string& log_since) {
    std::set<std::string> deleted;
    for (const auto& [device, own] : own_) deleted.insert(own.deleted.begin(), own.deleted.end());
    std::vector<std::string> out;
    std::istringstream lines(log_since);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("op=peer_edit_discarded") == std::string::npos) continue;
      const auto at = line.find(" path=");
      std::string path = at == std::string::npos ? "" : line.substr(at + 6);
      path = path.substr(0, path.find(" bytes="));
      const bool by_its_deletion = std::any_of(
          deleted.begin(), deleted.end(), [&](const std::string& p) { return path == p || path.starts_with(p + "/"); });
      if (!by_its_deletion)
        out.push_back(line.substr(line.find("[SYNC]") == std::string::npos ? 0 : line.find("[SYNC]")));
    }
    return out;
  }

  static std::vector<std::string> mixed_line_ends(const Device& d) {
    std::vector<std::string> out;
    for (const std::string& path : files_of(d)) {
      const std::string bytes = test::read_all(d.at(path));
      bool crlf = false, lf = false;
      for (std::size_t at = 0; (at = bytes.find('\n', at)) != std::string::npos; ++at)
        (at > 0 && bytes[at - 1] == '\r' ? crlf : lf) = true;
      if (crlf && lf) out.push_back(path);
    }
    return out;
  }

  // The lines the device wrote that are nowhere on it: not in a file of its space, nor in its trash.
  std::string missing_lines(const Device& d) {
    std::string all;
    for (const std::string& path : files_of(d)) all += test::read_all(d.at(path)) + "\n";
    std::error_code ec;
    for (fs::recursive_directory_iterator it(d.space / ".vorn" / "trash", ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file() && it->path().extension() != ".json") all += test::read_all(it->path()) + "\n";
    std::string out;
    for (const auto& line : lines_[&d])
      if (all.find(line) == std::string::npos) out += " " + line;
    return out;
  }

  // Empty when `doctor --compare` of every device against the first says they agree.
  std::string doctor_disagreement() {
    Device& first = *line_.front();
    const fs::path report = first.home / "io" / "doctor.txt";
    std::string out;
    for (Device* d : line_) {
      if (d == &first) continue;
      std::string verdict;
      const bool agrees = eventually(
          [&] {
            test::write_all(report, run(first, {"-o", "md", "--space", first.space.string(), "doctor"}).out);
            verdict =
                run(*d, {"-o", "md", "--space", d->space.string(), "doctor", "--compare", report.string()}).text();
            return verdict.find("OK — the two devices agree") != std::string::npos;
          },
          20s);
      if (!agrees) out += d->name + " vs " + first.name + ":\n" + verdict;
    }
    return out;
  }
};

}  // namespace vorn::journey

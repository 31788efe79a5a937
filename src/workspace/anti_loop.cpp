#include "workspace/anti_loop.hpp"

#include <algorithm>
#include <vector>

#include "paths.hpp"

namespace vorn::workspace {

std::string anti_loop_key(std::string_view path) { return paths::os_path_key(path); }

void AntiLoop::expect_write(std::string_view path) {
  std::string key = anti_loop_key(path);
  std::lock_guard lock(expected_mutex_);
  ++expected_[key];
}

bool AntiLoop::is_echo(std::string_view path) {
  std::string key = anti_loop_key(path);
  std::lock_guard lock_expected(expected_mutex_);
  std::lock_guard lock_consumed(consumed_mutex_);
  auto e_it = expected_.find(key);
  std::uint64_t e = e_it == expected_.end() ? 0 : e_it->second;
  auto c_it = consumed_.find(key);
  std::uint64_t c = c_it == consumed_.end() ? 0 : c_it->second;
  if (c < e) {
    consumed_[key] = e;
    return true;
  }
  return false;
}

void AntiLoop::withdraw(std::string_view path) {
  std::string key = anti_loop_key(path);
  std::lock_guard lock_expected(expected_mutex_);
  std::lock_guard lock_consumed(consumed_mutex_);
  std::uint64_t& e = expected_[key];
  std::uint64_t n = e == 0 ? 0 : e - 1;
  e = n;
  auto c_it = consumed_.find(key);
  if (c_it != consumed_.end() && c_it->second > n) c_it->second = n;
}

void AntiLoop::record_written_hash(std::string_view path, std::string fast_hash) {
  std::string key = anti_loop_key(path);
  std::lock_guard lock(hashes_mutex_);
  written_hashes_[std::move(key)] = std::move(fast_hash);
}

std::optional<std::string> AntiLoop::take_written_hash(std::string_view path) {
  std::string key = anti_loop_key(path);
  std::optional<std::string> taken;
  {
    std::lock_guard lock(hashes_mutex_);
    auto it = written_hashes_.find(key);
    if (it == written_hashes_.end()) return std::nullopt;
    taken = std::move(it->second);
    written_hashes_.erase(it);
  }
  std::lock_guard lock_expected(expected_mutex_);
  std::lock_guard lock_consumed(consumed_mutex_);
  auto e_it = expected_.find(key);
  std::uint64_t e = e_it == expected_.end() ? 0 : e_it->second;
  consumed_[key] = e;
  return taken;
}

void AntiLoop::forget(std::string_view path) {
  std::string key = anti_loop_key(path);
  {
    std::lock_guard lock_expected(expected_mutex_);
    std::lock_guard lock_consumed(consumed_mutex_);
    expected_.erase(key);
    consumed_.erase(key);
  }
  {
    std::lock_guard lock(hashes_mutex_);
    written_hashes_.erase(key);
  }
  std::lock_guard lock(holds_mutex_);
  holds_.erase(key);
}

std::uint64_t AntiLoop::begin_pass() {
  std::lock_guard lock(holds_mutex_);
  return ++passes_begun_;
}

void AntiLoop::hold(std::string_view path) {
  std::string key = anti_loop_key(path);
  std::uint64_t issued = 0;
  {
    std::lock_guard lock(expected_mutex_);
    if (auto it = expected_.find(key); it != expected_.end()) issued = it->second;
  }
  std::lock_guard lock(holds_mutex_);
  holds_.insert_or_assign(std::move(key), Hold{passes_begun_, issued});
}

bool AntiLoop::held_for_pass(std::string_view path, std::uint64_t pass) const {
  if (pass == 0) return false;
  std::string key = anti_loop_key(path);
  std::lock_guard lock(holds_mutex_);
  auto it = holds_.find(key);
  return it != holds_.end() && pass <= it->second.passes;
}

void AntiLoop::pass_seen(std::uint64_t pass, std::string_view root) {
  if (pass == 0) return;
  std::string prefix = anti_loop_key(root);
  if (!prefix.ends_with('/')) prefix += '/';
  std::vector<std::pair<std::string, std::uint64_t>> lapsed;
  {
    std::lock_guard lock(holds_mutex_);
    for (auto it = holds_.begin(); it != holds_.end();) {
      if (it->second.passes < pass && it->first.starts_with(prefix)) {
        lapsed.emplace_back(it->first, it->second.expected);
        it = holds_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (lapsed.empty()) return;
  std::lock_guard lock_expected(expected_mutex_);
  std::lock_guard lock_consumed(consumed_mutex_);
  for (const auto& [key, issued] : lapsed) {
    auto e = expected_.find(key);
    const std::uint64_t retire = std::min(issued, e == expected_.end() ? 0 : e->second);
    auto& used = consumed_[key];
    used = std::max(used, retire);
  }
}

std::optional<std::uint64_t> AntiLoop::expected_count(std::string_view path) const {
  std::string key = anti_loop_key(path);
  std::lock_guard lock(expected_mutex_);
  auto it = expected_.find(key);
  if (it == expected_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint64_t> AntiLoop::consumed_count(std::string_view path) const {
  std::string key = anti_loop_key(path);
  std::lock_guard lock(consumed_mutex_);
  auto it = consumed_.find(key);
  if (it == consumed_.end()) return std::nullopt;
  return it->second;
}

bool AntiLoop::has_written_hash(std::string_view path) const {
  std::string key = anti_loop_key(path);
  std::lock_guard lock(hashes_mutex_);
  return written_hashes_.contains(key);
}

}  // namespace vorn::workspace

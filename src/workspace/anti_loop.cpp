#include "workspace/anti_loop.hpp"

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
  std::lock_guard lock(hashes_mutex_);
  written_hashes_.erase(key);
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

#pragma once

// What the one-device test programs (sync_peer, sync_test_device) share: JSON lines on standard
// output, the stop signal raised by SIGTERM or the end of standard input, and the orderly end.

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <spdlog/spdlog.h>

#include "runtime/runtime.hpp"
#include "sync/service/start.hpp"
#include "util/json.hpp"

namespace vorn::test {

inline std::string compact_line(const util::Json& value) {
  return value.dump(-1, ' ', false, util::Json::error_handler_t::replace);
}

inline void print_text_line(const std::string& text) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::cout << text << std::endl;
}

inline void print_line(const util::Json& line) { print_text_line(compact_line(line)); }

// The line {"event": name, "payload": payload}, written out without copying the payload (a
// history can be thousands of numbers) and dumped before the output lock is taken.
inline void print_event(const std::string& name, const util::Json& payload) {
  std::string text = "{\"event\":";
  text += compact_line(util::Json(name));
  text += ",\"payload\":";
  text += compact_line(payload);
  text += '}';
  print_text_line(text);
}

// Set once by the end of standard input or by SIGTERM.
struct StopSignal {
  std::mutex mutex;
  std::condition_variable cv;
  bool stop = false;
  void raise() {
    std::lock_guard lock(mutex);
    stop = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return stop; });
  }
};

// Blocks SIGTERM in this thread and every thread made after it; call first in main.
inline sigset_t block_sigterm() {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  return term;
}

// SIGTERM is taken by a thread of its own, which raises `stop`.
inline void raise_on_sigterm(StopSignal& stop, sigset_t term) {
  std::thread([&stop, term] {
    int sig = 0;
    sigwait(&term, &sig);
    stop.raise();
  }).detach();
}

// Stops the manager and lets go of it.
inline void stop_manager(runtime::Runtime& rt, std::shared_ptr<sync::SpaceSyncManager>& manager) {
  auto stop_job = [manager]() -> asio::awaitable<void> { co_await manager->stop(); };
  (void)rt.block_on(stop_job());
  manager.reset();
}

// Prints {"event":"stopped"} and ends the process; the detached reader of standard input may
// still sit in read(2), so nothing waits for it.
[[noreturn]] inline void finish(runtime::Runtime& rt, int status) {
  util::Json line = util::Json::object();
  line["event"] = "stopped";
  print_line(line);
  rt.shutdown();
  spdlog::shutdown();
  std::_Exit(status);
}

}  // namespace vorn::test

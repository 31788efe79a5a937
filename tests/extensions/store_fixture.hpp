/*
 * Answers HTTP requests from data held in memory, which a test can change while the server runs on
 * its own thread. The constructor registers the routes, binds a port, starts the thread and waits
 * until the server runs, so address() is usable once the object exists. Handlers and setters run
 * on different threads and share the catalogue, its status, the request count and the files under
 * one mutex.
 */
#pragma once

// A local extension Store for tests, on 127.0.0.1 at a free port: the catalogue, packages under
// /files/, and routes that misbehave (slow, missing, a file:// redirect, an endless body).

#include <httplib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace vorn::test {

class StoreFixture {
 public:
  StoreFixture() {
    server_.Get("/api/v1/extensions", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard g(mutex_);
      // Counted before the status is looked at, so refused requests count too.
      ++catalogue_requests_;
      if (catalogue_status_ != 200) {
        res.status = catalogue_status_;
        return;
      }
      res.set_content(catalogue_, "application/json");
    });
    server_.Get(R"(/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard g(mutex_);
      auto it = files_.find(req.matches[1]);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second.first, it->second.second);
    });
    // Takes no lock, so the other routes can still answer while this one sleeps.
    server_.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::seconds(5));
      res.set_content("late", "text/plain");
    });
    server_.Get("/redirect-file", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "file:///etc/passwd");
    });
    server_.Get("/huge", [](const httplib::Request&, httplib::Response& res) {
      // 129 MiB, 1 MiB over the 128 MiB limit that the installer's error names.
      const std::size_t total = (128u << 20) + (1u << 20);
      res.set_content_provider(total, "application/octet-stream",
                               [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 static const std::string zeros(1 << 16, '\0');
                                 (void)offset;
                                 // Called again until the total is sent; each call hands over at
                                 // most 64 KiB.
                                 return sink.write(zeros.data(), std::min(length, zeros.size()));
                               });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The port is bound first, so port_ is final before the thread starts.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~StoreFixture() {
    // Makes listen_after_bind return; without it the join would never end.
    server_.stop();
    thread_.join();
  }
  StoreFixture(const StoreFixture&) = delete;
  StoreFixture& operator=(const StoreFixture&) = delete;

  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void set_catalogue(std::string body, int status = 200) {
    std::lock_guard g(mutex_);
    catalogue_ = std::move(body);
    catalogue_status_ = status;
  }
  void put_file(const std::string& name, std::string body, std::string type = "application/octet-stream") {
    std::lock_guard g(mutex_);
    files_[name] = {std::move(body), std::move(type)};
  }
  int catalogue_requests() {
    std::lock_guard g(mutex_);
    return catalogue_requests_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::string catalogue_ = "[]";
  int catalogue_status_ = 200;
  int catalogue_requests_ = 0;
  std::map<std::string, std::pair<std::string, std::string>> files_;
};

}  // namespace vorn::test

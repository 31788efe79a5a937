// lanbeacon_peer: one discovery service for tests that run in network namespaces.
//
//   lanbeacon_peer --name vorn --peer-id ID --port P [--interface A]... [--txt k=v]... --seconds S
//
// Announces ID with port P on the interface addresses (the given ones, else the adapters'),
// prints every callback as one JSON line {"event": "seen"|"expired", "peer_id", "addresses":
// ["a:p"], "txt": {k: v|null}}, and stops after S seconds. A failed start prints {"error": text}
// and exits with 1.

#include <chrono>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "lanbeacon/lanbeacon.hpp"

using namespace vorn;

int main(int argc, char** argv) {
  lanbeacon::DiscoveryConfig config;
  std::uint16_t port = 0;
  double seconds = 5;
  std::vector<std::pair<std::string, std::optional<std::string>>> txt;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--name") {
      config.name = value;
    } else if (key == "--peer-id") {
      config.peer_id = value;
    } else if (key == "--port") {
      port = static_cast<std::uint16_t>(std::stoi(value));
    } else if (key == "--interface") {
      auto a = lanbeacon::IpAddress::parse(value);
      if (!a) {
        std::cerr << "bad address " << value << "\n";
        return 2;
      }
      config.interfaces.push_back(*a);
    } else if (key == "--txt") {
      const auto eq = value.find('=');
      if (eq == std::string::npos) {
        txt.emplace_back(value, std::nullopt);
      } else {
        txt.emplace_back(value.substr(0, eq), value.substr(eq + 1));
      }
    } else if (key == "--seconds") {
      seconds = std::stod(value);
    } else {
      std::cerr << "unknown option " << key << "\n";
      return 2;
    }
  }
  auto out = std::make_shared<std::mutex>();
  config.callback = [out](const std::string& id, const lanbeacon::Peer& peer) {
    nlohmann::ordered_json line;
    line["event"] = peer.addresses.empty() ? "expired" : "seen";
    line["peer_id"] = id;
    line["addresses"] = nlohmann::json::array();
    for (const auto& ap : peer.addresses) line["addresses"].push_back(lanbeacon::to_string(ap));
    line["txt"] = nlohmann::json::object();
    for (const auto& [k, v] : peer.txt) line["txt"][k] = v ? nlohmann::json(*v) : nlohmann::json(nullptr);
    std::lock_guard lk(*out);
    std::cout << line.dump() << std::endl;
  };
  auto rt = runtime::Runtime::create({.worker_threads = 2}).value();
  const auto interfaces = lanbeacon::interface_list(config);
  if (!interfaces.empty()) config.add_addresses(port, interfaces);
  auto handle = lanbeacon::spawn(std::move(config), rt->handle());
  if (!handle) {
    std::lock_guard lk(*out);
    std::cout << nlohmann::json{{"error", handle.error().text}}.dump() << std::endl;
    return 1;
  }
  for (const auto& [k, v] : txt) {
    if (auto refused = handle->set_txt_attribute(k, v)) std::cerr << lanbeacon::to_string(*refused) << "\n";
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  { auto stopped = std::move(*handle); }
  rt->shutdown();
  return 0;
}

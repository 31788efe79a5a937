// Feeds arbitrary datagrams to the multicast DNS reader. A datagram that decodes is handed to
// the receiver's reading, written again (uncompressed) and must decode to the same records.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "lanbeacon/mdns.hpp"
#include "util/log.hpp"

// The reader's log events go nowhere here.
namespace vorn::log {
void write(Level, std::string_view, std::string_view, std::string_view, std::initializer_list<Field>, SourceLocation) {}
}  // namespace vorn::log

namespace {

using namespace vorn::lanbeacon;

std::string render(const dns::Message& m) {
  std::string s = std::to_string(m.id) + " " + std::to_string(m.flags) + "\n";
  for (const auto& q : m.questions) {
    s += "Q " + q.name.to_string() + " " + std::to_string(q.qtype) + " " + std::to_string(q.qclass) + "\n";
  }
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (const auto& r : *section) {
      s += "R " + r.name.to_string() + " " + std::to_string(r.rtype) + " " + std::to_string(r.rclass) + " " +
           std::to_string(r.ttl) + " " + dns::to_string(r.data) + "\n";
    }
    s += "--\n";
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  static const dns::Name service = *dns::Name::parse("_vorn._udp.local.");
  (void)handle_mdns_packet(bytes, service, true, Instant{});
  auto first = dns::decode(bytes);
  if (!first) return 0;
  std::vector<std::uint8_t> again;
  if (!dns::encode(*first, again)) return 0;
  auto second = dns::decode(again);
  if (!second || render(*first) != render(*second)) std::abort();
  return 0;
}

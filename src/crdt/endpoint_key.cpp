/*
 * Turns the stored JSON text into a key pair, or makes a new pair, so that the caller gets a
 * usable key on every path. Loading reads the file, parses it into a fixed 32-byte buffer and
 * derives the pair from that seed. When the file is absent or its content does not parse to 32
 * bytes, a fresh pair is made, stored and returned. Any other read failure takes a path that
 * writes nothing.
 */
#include "crdt/endpoint_key.hpp"

#include <sodium.h>

#include <string>

#include "platform/files.hpp"
#include "platform/system.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace vorn::crdt {

namespace fs = std::filesystem;

namespace {

// `ok` only says that the text was an array of byte values. `bytes` keeps at most the first 32 of
// them, so a caller must also check that `len` is 32 before using it as a seed.
struct Parsed {
  bool ok = false;
  std::string error;    // parse error
  std::size_t len = 0;  // number of elements when the array parsed
  std::array<std::uint8_t, 32> bytes{};
};

// A JSON array of numbers 0 to 255, white space allowed around tokens.
Parsed parse_key_text(std::string_view text) {
  Parsed p;
  auto r = util::parse_json(text);
  if (!r) {
    p.error = r.error();
    return p;
  }
  if (!r->is_array()) {
    p.error = std::string("invalid type: ") + r->type_name() + ", expected a sequence of bytes";
    return p;
  }
  std::size_t i = 0;
  for (const auto& v : *r) {
    if (!v.is_number_integer()) {
      p.error = std::string("invalid type: ") + v.type_name() + ", expected u8";
      return p;
    }
    // Each integer is compared in its own signedness: 255 passes, while 256 and -1 are both
    // refused.
    if (v.is_number_unsigned() ? v.get<std::uint64_t>() > 255
                               : v.get<std::int64_t>() < 0 || v.get<std::int64_t>() > 255) {
      p.error = "invalid value: " + v.dump() + ", expected u8";
      return p;
    }
    // Elements past the 32nd are checked and counted but not stored, so an array of 40 numbers
    // gives `len` 40 without writing outside the buffer.
    if (i < 32) p.bytes[i] = static_cast<std::uint8_t>(v.get<std::int64_t>());
    ++i;
  }
  p.len = i;
  p.ok = true;
  return p;
}

// Writes the seed alone, since the public half can be derived from it again on load. A seed
// starting 7, 0, 255 gives "[7,0,255,...", which parse_key_text reads back.
std::string encode_key(const EndpointKey& key) {
  std::string out = "[";
  for (std::size_t i = 0; i < key.seed.size(); ++i) {
    if (i) out.push_back(',');
    out += std::to_string(key.seed[i]);
  }
  out.push_back(']');
  return out;
}

// A failed save is logged and not returned: the key still works for this run.
EndpointKey create_and_store(const fs::path& file) {
  EndpointKey key = generate_endpoint_key(platform::random_bytes);
  std::string text = encode_key(key);
  auto written = platform::replace_file(file, text, 0600);
  // The text holds the secret, so it is wiped before the result is looked at, which covers success
  // and failure alike.
  sodium_memzero(text.data(), text.size());
  if (!written) {
    log::error("SYNC", "endpoint_key_save_failed",
               "could not save this device's identity; peers will see a new device on every restart: " +
                   written.error(),
               {{"path", file.string()}});
  }
  return key;
}

}  // namespace

// The same 32 bytes give the same pair, so a fixed `random` makes the result repeatable. `random`
// returns nothing, so it must have filled the whole span when it comes back.
EndpointKey generate_endpoint_key(const RandomSource& random) {
  std::array<std::uint8_t, 32> seed{};
  random(seed);
  EndpointKey key = util::ed25519_from_seed(seed);
  sodium_memzero(seed.data(), seed.size());
  return key;
}

EndpointKey load_or_create_endpoint_key(const fs::path& data_dir) {
  (void)platform::create_private_dir(data_dir, 0700);
  const fs::path file = data_dir / kEndpointKeyFile;
  auto bytes = platform::read_file(file);
  if (!bytes) {
    if (bytes.error().not_found()) {
      log::info("SYNC", "endpoint_key_created", "no endpoint key yet; creating this device's identity");
      return create_and_store(file);
    }
    // The file may still hold a good identity, so this branch must not go through
    // create_and_store, which would replace it.
    log::error("SYNC", "endpoint_key_unreadable",
               "could not read the stored endpoint key. Using a temporary identity for this session and NOT "
               "overwriting the stored one - peers will not recognise this device until it can be read again: " +
                   bytes.error().message,
               {{"path", file.string()}});
    return generate_endpoint_key(platform::random_bytes);
  }
  Parsed p = parse_key_text(*bytes);
  sodium_memzero(bytes->data(), bytes->size());
  if (!p.ok) {
    log::error("SYNC", "endpoint_key_unparseable",
               "could not parse the stored endpoint key, generating a new device identity: " + p.error);
    return create_and_store(file);
  }
  // An array of the wrong length gets this far with `ok` set: "[]" parses with `len` 0.
  if (p.len != 32) {
    log::error("SYNC", "endpoint_key_malformed",
               "the stored endpoint key is not 32 bytes; generating a new device identity",
               {{"len", std::to_string(p.len)}});
    sodium_memzero(p.bytes.data(), p.bytes.size());
    return create_and_store(file);
  }
  EndpointKey key = util::ed25519_from_seed(p.bytes);
  sodium_memzero(p.bytes.data(), p.bytes.size());
  return key;
}

}  // namespace vorn::crdt

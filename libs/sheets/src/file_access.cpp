/*
 * Holds the helpers the sheet verbs share for reading text files, printing replies and taking
 * string lists from arguments. File text is checked as UTF-8 in full before it is handed on, so a
 * parser gets either valid text or an error.
 */
#include "file_access.hpp"

#include <cstdio>
#include <cstring>

#include "host_api/host_api.hpp"

namespace vorn::sheets::detail {

// Checks lead bytes, continuation bytes and the decoded code point. For example E2 82 AC decodes
// to 2, then 0x82, then 0x20AC, which is in range for three bytes.
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size(), i = 0;
  while (i < n) {
    // Fast path over ASCII, thirty-two bytes a step (one test for four words), then eight.
    while (i + 32 <= n) {
      std::uint64_t w[4];
      std::memcpy(w, p + i, sizeof w);
      // The mask picks the top bit of each byte, which is clear in ASCII. A hit leaves i in place
      // for the finer loops to find the byte.
      if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ULL) break;
      i += 32;
    }
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    unsigned c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned cp;
    // C0 and C1 could only begin overlong forms of ASCII, so two-byte sequences start at C2.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      unsigned cc = p[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms (E0 80 80 decodes to 0), surrogates (ED A0 80 decodes to 0xD800) and
    // values above 0x10FFFF.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += len;
  }
  return true;
}

std::expected<std::string, std::string> read_text(const std::string& path) {
  auto data = host_api::host_api_read_file(path);
  if (!data) return std::unexpected(data.error());
  if (!valid_utf8(*data)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*data);
}

void print_reply(const util::Json& reply) {
  std::string line = util::write_json_compact(reply);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

util::Json status_ok() {
  util::Json j = util::Json::object();
  j["status"] = "ok";
  return j;
}

std::optional<std::vector<std::string>> parse_string_array(std::string_view text) {
  auto parsed = util::parse_json(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(parsed->size());
  for (const auto& v : *parsed) {
    // One element that is not a string refuses the whole list, so callers do not get a partial
    // one.
    if (!v.is_string()) return std::nullopt;
    out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace vorn::sheets::detail

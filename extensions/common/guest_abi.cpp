/*
 * Bridges a WebAssembly guest and its host: ext_execute decodes a JSON array of strings, passes it
 * to handle_request and returns the answer as a packed pointer and length, while the wrappers in
 * the namespace turn the raw host imports into C++ calls. Host results arrive as a pointer and
 * length written through out-parameters, and take copies that range into a string and frees it.
 */
#include "guest.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>

#define VORN_IMPORT(name) __attribute__((import_module("env"), import_name(#name)))
#define VORN_EXPORT(name) __attribute__((export_name(#name)))

extern "C" {
VORN_IMPORT(host_file_read) int host_file_read(const char*, int, char**, int*);
VORN_IMPORT(host_file_write) int host_file_write(const char*, int, const char*, int, char**, int*);
VORN_IMPORT(host_file_lock) int host_file_lock(const char*, int, char**, int*);
VORN_IMPORT(host_file_unlock) int host_file_unlock(int, int, int, int);
VORN_IMPORT(host_crypto_random_bytes) int host_crypto_random_bytes(int, char**, int*);
VORN_IMPORT(host_crypto_pbkdf2_sha256)
int host_crypto_pbkdf2_sha256(const char*, int, const char*, int, int, char**, int*);
VORN_IMPORT(host_now_millis) std::int64_t host_now_millis(void);
VORN_IMPORT(host_log) void host_log(int, const char*, int);

// A count of zero or less still asks for one byte, so a null result can only mean that memory ran
// out.
VORN_EXPORT(ext_allocate) void* ext_allocate(int n) { return std::malloc(n > 0 ? static_cast<std::size_t>(n) : 1); }
VORN_EXPORT(ext_deallocate) void ext_deallocate(void* p, int) { std::free(p); }

VORN_EXPORT(ext_execute) std::int64_t ext_execute(const char* p, int n) {
  std::string answer;
  auto request = vorn::guest::parse_json(std::string_view(p, n > 0 ? static_cast<std::size_t>(n) : 0));
  std::vector<std::string> items;
  // An empty array is refused here, so handle_request can rely on the action being present at
  // index 0.
  bool valid = request && request->is_array() && !request->empty();
  if (valid) {
    for (const auto& v : *request) {
      if (!v.is_string()) {
        valid = false;
        break;
      }
      items.push_back(v.get<std::string>());
    }
  }
  answer = valid ? vorn::guest::handle_request(items)
                 : vorn::guest::error("bad_request", "the request is not a JSON array of strings");
  char* out = static_cast<char*>(std::malloc(answer.size() ? answer.size() : 1));
  std::memcpy(out, answer.data(), answer.size());
  // The address fills the high 32 bits and the length the low 32: address 0x1000 with 5 bytes
  // gives 0x0000100000000005. The unsigned cast keeps the length from sign-extending over the
  // address. The buffer is not freed here and stays allocated until ext_deallocate receives it.
  return (static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(out)) << 32) |
         static_cast<std::uint32_t>(answer.size());
}
}

namespace vorn::guest {

namespace {

// Takes over a range the host handed to us through ext_allocate.
std::string take(char* p, int n) {
  // A null pointer gives an empty string, and free accepts null, so callers need not check whether
  // the host set a buffer.
  std::string out(p ? p : "", p && n > 0 ? static_cast<std::size_t>(n) : 0);
  std::free(p);
  return out;
}

}  // namespace

FileRead read_file(const std::string& path) {
  char* p = nullptr;
  int n = 0;
  int status = host_file_read(path.data(), static_cast<int>(path.size()), &p, &n);
  // Taken before the status is checked, so the buffer is freed on failure too; it holds the file's
  // bytes or the error text, depending on the status.
  std::string data = take(p, n);
  if (status == 0) return {true, std::move(data)};
  if (data.empty()) data = "could not read " + path;
  return {false, std::move(data)};
}

std::optional<std::string> write_file(const std::string& path, std::string_view data) {
  char* p = nullptr;
  int n = 0;
  int status =
      host_file_write(path.data(), static_cast<int>(path.size()), data.data(), static_cast<int>(data.size()), &p, &n);
  std::string text = take(p, n);
  if (status == 0) return std::nullopt;
  if (text.empty()) text = "could not write " + path;
  return text;
}

std::string random_bytes(std::size_t count) {
  char* p = nullptr;
  int n = 0;
  int status = host_crypto_random_bytes(static_cast<int>(count), &p, &n);
  std::string out = take(p, n);
  // A failed or short read ends the guest, so callers such as new_id can index the bytes without
  // checking the length.
  if (status != 0 || out.size() != count) std::abort();
  return out;
}

std::int64_t now_millis() { return host_now_millis(); }

void log(int level, std::string_view text) { host_log(level, text.data(), static_cast<int>(text.size())); }

std::string new_id() {
  std::string b = random_bytes(16);
  // The high nibble becomes the version, so 0xAB turns into 0x4B; the next line sets the top two
  // bits of byte 8 to binary 10, so 0xFF turns into 0xBF.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    auto c = static_cast<unsigned char>(b[i]);
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

}  // namespace vorn::guest

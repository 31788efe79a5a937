// The S3-compatible back-end over libcurl. Requests are path-style
// (<endpoint>/<bucket>/<key>) and signed with AWS Signature V4 by curl; curl does not hash the
// payload itself, so every request carries x-amz-content-sha256 with the body's SHA-256.
// Easy handles are pooled so that connections are reused; a reused connection that the server
// has dropped (a restart) is replaced by curl, and transport failures are retried twice.

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "sync/blobs/curl_global.hpp"
#include "sync/blobs/storage.hpp"
#include "util/hex.hpp"
#include "util/utf8.hpp"

namespace vorn::sync::tier2 {

namespace {

// Limits the body of a GET to 16 MiB (16 << 20 is 16,777,216 bytes). Writes are not held to it, so
// a tier with larger chunks needs this raised too, or its chunks could be stored but not read
// back.
constexpr std::size_t kMaxValueBytes = 16u << 20;  // the largest chunk any tier makes
constexpr std::size_t kMaxListPageBytes = 8u << 20;
constexpr std::size_t kMaxErrorBodyBytes = 64u << 10;
constexpr int kAttempts = 3;

// RFC 3986 unreserved characters stay; everything else is %XX (upper case, as AWS wants).
std::string uri_encode(std::string_view s) { return util::percent_encode(s); }

// Decodes in a single pass, so what it produces is not decoded again: "&amp;lt;" becomes "&lt;".
// An unknown entity is copied as it stands, and an "&" with no ";" after it ends the decoding,
// with the rest copied raw.
std::string xml_unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out.push_back(s[i]);
      continue;
    }
    std::size_t semi = s.find(';', i);
    if (semi == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    std::string_view ent = s.substr(i + 1, semi - i - 1);
    if (ent == "amp") out.push_back('&');
    else if (ent == "lt") out.push_back('<');
    else if (ent == "gt") out.push_back('>');
    else if (ent == "quot") out.push_back('"');
    else if (ent == "apos") out.push_back('\'');
    else if (!ent.empty() && ent[0] == '#') {
      unsigned long cp = 0;
      try {
        // An x after the # selects base 16, so #x41 and #65 both give U+0041. stoul throws when
        // there are no digits or the number is out of range, and either case becomes U+FFFD.
        cp = ent.size() > 1 && (ent[1] == 'x' || ent[1] == 'X') ? std::stoul(std::string(ent.substr(2)), nullptr, 16)
                                                                : std::stoul(std::string(ent.substr(1)));
      } catch (...) {
        cp = 0xFFFD;
      }
      // A reference that names no Unicode scalar value (a surrogate, past U+10FFFF, or a
      // negative number that stoul wrapped) becomes U+FFFD, so the text stays valid UTF-8.
      if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || ent.find('-') != std::string_view::npos) cp = 0xFFFD;
      util::append_utf8(out, static_cast<char32_t>(cp));
    } else {
      out.append(s.substr(i, semi - i + 1));
    }
    i = semi;
  }
  return out;
}

// Every text between <tag> and </tag> inside `xml`, in order.
std::vector<std::string_view> xml_elements(std::string_view xml, std::string_view tag) {
  // The views point into xml, whose buffer must outlive them. Only an opening tag without
  // attributes matches, and an element ends at the first closing tag, so this does not suit a tag
  // nested in itself. A missing closing tag ends the scan and keeps what was found before it.
  std::vector<std::string_view> out;
  std::string open = "<" + std::string(tag) + ">";
  std::string close = "</" + std::string(tag) + ">";
  std::size_t pos = 0;
  while ((pos = xml.find(open, pos)) != std::string_view::npos) {
    std::size_t start = pos + open.size();
    std::size_t end = xml.find(close, start);
    if (end == std::string_view::npos) break;
    out.push_back(xml.substr(start, end - start));
    pos = end + close.size();
  }
  return out;
}

// An absent element and an empty one both give an empty string. Entities are decoded only after
// the markup has been split, so an escaped "<" inside a key cannot be taken for a tag.
std::string xml_first(std::string_view xml, std::string_view tag) {
  auto all = xml_elements(xml, tag);
  return all.empty() ? std::string() : xml_unescape(all.front());
}

struct Response {
  long status = 0;
  std::string body;
  std::optional<std::uint64_t> content_length;
  bool too_large = false;
};

struct Sink {
  Response* response;
  std::size_t limit;
};

// The body arrives in pieces, so the running total is checked before each append and the stored
// body never passes the limit. The too_large flag tells request() that its own size limit stopped
// the transfer, since curl reports just a failed write.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t len = size * n;
  if (sink->response->body.size() + len > sink->limit) {
    sink->response->too_large = true;
    return 0;  // aborts the transfer
  }
  sink->response->body.append(data, len);
  return len;
}

// Runs once per header line, which is not null-terminated. The name is lowered because header
// names ignore case; stoull skips the blank after the colon and stops at the line end, so
// "Content-Length: 512" gives 512. A bad number is swallowed, as an exception must not cross
// curl's C frames.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* response = static_cast<Response*>(user);
  std::size_t len = size * n;
  std::string_view line(data, len);
  constexpr std::string_view name = "content-length:";
  if (line.size() > name.size()) {
    std::string lower(line.substr(0, name.size()));
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == name) {
      std::string value(line.substr(name.size()));
      try {
        response->content_length = std::stoull(value);
      } catch (...) {
      }
    }
  }
  return len;
}

struct Upload {
  util::ByteView data;
  std::size_t offset = 0;
};

// With 100 bytes left and a 64-byte buffer, successive calls return 64, 36 and then 0, which is
// curl's sign for the end of the data.
std::size_t on_read(char* buffer, std::size_t size, std::size_t n, void* user) {
  auto* up = static_cast<Upload*>(user);
  std::size_t len = std::min(size * n, up->data.size() - up->offset);
  std::memcpy(buffer, up->data.data() + up->offset, len);
  up->offset += len;
  return len;
}

class S3Backend final : public StoreBackend {
 public:
  explicit S3Backend(S3StoreConfig config) : config_(std::move(config)) {
    std::string endpoint = config_.endpoint.empty() ? std::string("https://s3.amazonaws.com") : config_.endpoint;
    if (endpoint.find("://") == std::string::npos) endpoint = "https://" + endpoint;
    base_url_ = endpoint + "/" + uri_encode(config_.bucket);
    sign_ = !config_.access_key_id.empty() && !config_.secret_access_key.empty();
    sigv4_ = "aws:amz:" + config_.region + ":s3";
  }

  // Only idle handles are in the pool, so no request may still be running when the back-end is
  // destroyed.
  ~S3Backend() override {
    for (CURL* h : pool_) curl_easy_cleanup(h);
  }

  // Each operation that takes a key checks it before any network traffic, then judges the status
  // itself, because request() returns every completed HTTP exchange as a success, a 404 or 500
  // included.
  std::expected<void, StoreError> write(std::string_view key, util::ByteView value) override {
    if (auto bad = check_store_key(key)) return std::unexpected(*bad);
    auto r = request("PUT", key, "", value, kMaxErrorBodyBytes);
    if (!r) return std::unexpected(r.error());
    if (r->status / 100 != 2) return std::unexpected(http_error("PUT", key, *r));
    return {};
  }

  std::expected<util::Bytes, StoreError> read(std::string_view key) override {
    if (auto bad = check_store_key(key)) return std::unexpected(*bad);
    auto r = request("GET", key, "", {}, kMaxValueBytes);
    if (!r) return std::unexpected(r.error());
    if (r->status / 100 != 2) return std::unexpected(http_error("GET", key, *r));
    return util::Bytes(r->body.begin(), r->body.end());
  }

  std::expected<bool, StoreError> exists(std::string_view key) override {
    if (auto bad = check_store_key(key)) return std::unexpected(*bad);
    auto r = request("HEAD", key, "", {}, 0);
    if (!r) return std::unexpected(r.error());
    // Here a 404 is an answer; stat() below turns the same status into an error with not_found
    // set.
    if (r->status == 404) return false;
    if (r->status / 100 != 2) return std::unexpected(http_error("HEAD", key, *r));
    return true;
  }

  std::expected<std::uint64_t, StoreError> stat(std::string_view key) override {
    if (auto bad = check_store_key(key)) return std::unexpected(*bad);
    auto r = request("HEAD", key, "", {}, 0);
    if (!r) return std::unexpected(r.error());
    if (r->status / 100 != 2) return std::unexpected(http_error("HEAD", key, *r));
    if (!r->content_length)
      return std::unexpected(StoreError{"S3 HEAD " + std::string(key) + " gave no Content-Length"});
    return *r->content_length;
  }

  // Gathers the pages one after another, passing each page's continuation token to the next
  // request. A failure on a later page drops the entries already gathered and returns the error
  // alone.
  std::expected<std::vector<StoreEntry>, StoreError> list() override {
    std::vector<StoreEntry> out;
    std::string token;
    for (;;) {
      // Parameters in canonical (sorted) order.
      std::string query;
      if (!token.empty()) query += "continuation-token=" + uri_encode(token) + "&";
      // The delimiter makes the server fold keys that contain a slash into CommonPrefixes: "a/b"
      // and "a/c" come back as one prefix "a/", listed below as the directory "a".
      query += "delimiter=%2F&list-type=2";
      auto r = request("GET", "", query, {}, kMaxListPageBytes);
      if (!r) return std::unexpected(r.error());
      if (r->status / 100 != 2) return std::unexpected(http_error("LIST", "", *r));
      std::string_view xml = r->body;
      for (auto contents : xml_elements(xml, "Contents")) {
        std::string name = xml_first(contents, "Key");
        if (!name.empty()) out.push_back(StoreEntry{std::move(name), false});
      }
      for (auto prefixes : xml_elements(xml, "CommonPrefixes")) {
        std::string name = xml_first(prefixes, "Prefix");
        while (!name.empty() && name.back() == '/') name.pop_back();
        if (!name.empty()) out.push_back(StoreEntry{std::move(name), true});
      }
      std::string truncated = xml_first(xml, "IsTruncated");
      std::string next = xml_first(xml, "NextContinuationToken");
      // A token equal to the previous one would fetch the same page again without end, so it stops
      // the loop as well.
      if (truncated != "true" || next.empty() || next == token) break;
      token = std::move(next);
    }
    return out;
  }

  std::expected<void, StoreError> remove(std::string_view key) override {
    if (auto bad = check_store_key(key)) return std::unexpected(*bad);
    auto r = request("DELETE", key, "", {}, kMaxErrorBodyBytes);
    if (!r) return std::unexpected(r.error());
    if (r->status == 404) return {};
    if (r->status / 100 != 2) return std::unexpected(http_error("DELETE", key, *r));
    return {};
  }

  std::string describe() const override { return "s3 " + base_url_; }

 private:
  // The caller owns the handle until it passes it to give_back() or cleans it up. An easy handle
  // may serve only one transfer at a time, and taking it out of the pool is what keeps a second
  // thread from using it.
  CURL* take_handle() {
    {
      std::lock_guard lock(pool_mutex_);
      if (!pool_.empty()) {
        CURL* h = pool_.back();
        pool_.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }

  // The reset must come before pooling, because the handle still points at locals of request(),
  // such as errbuf and sink, which die when that call returns. At most 16 idle handles are kept; a
  // further one is freed.
  void give_back(CURL* h) {
    curl_easy_reset(h);  // keeps the handle's live connections
    std::lock_guard lock(pool_mutex_);
    if (pool_.size() < 16) {
      pool_.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }

  // Each attempt builds its own Response, Upload and handle options, so a retry sends the body
  // from offset 0 and keeps nothing of a broken reply. Repeating is acceptable because each
  // request either reads, replaces a whole object or deletes one. Only transport errors are
  // retried: a 503 goes straight back to the caller.
  std::expected<Response, StoreError> request(const char* method, std::string_view key, const std::string& query,
                                              util::ByteView body, std::size_t limit) {
    std::string url = base_url_ + (key.empty() ? std::string("") : "/" + uri_encode(key));
    if (key.empty()) url += "/";
    if (!query.empty()) url += "?" + query;
    std::string last_error;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
      // Waits 50 ms before the second attempt and 250 ms before the third.
      if (attempt > 1) std::this_thread::sleep_for(std::chrono::milliseconds(attempt == 2 ? 50 : 250));
      CURL* h = take_handle();
      if (h == nullptr) return std::unexpected(StoreError{"could not create an HTTP client handle"});
      Response response;
      Sink sink{&response, limit};
      Upload upload{body, 0};
      char errbuf[CURL_ERROR_SIZE] = {0};
      curl_slist* headers = nullptr;
      std::string payload_hash =
          "x-amz-content-sha256: " + util::to_hex(std::span<const std::uint8_t>(util::sha256(body)));
      headers = curl_slist_append(headers, payload_hash.c_str());
      curl_easy_setopt(h, CURLOPT_URL, url.c_str());
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
      // There is no limit on the total time. A transfer that stays below 1 byte per second for 60
      // seconds ends as a timeout, which is retried, while a slow one that keeps moving may go on.
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
      curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
      curl_easy_setopt(h, CURLOPT_HEADERDATA, &response);
      // Lets curl refuse a reply by its announced length; on_body() covers replies that announce
      // none. HEAD passes 0, which curl takes as no limit, so the announced size of a large object
      // does not fail the request.
      curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));
      if (sign_) {
        curl_easy_setopt(h, CURLOPT_AWS_SIGV4, sigv4_.c_str());
        curl_easy_setopt(h, CURLOPT_USERNAME, config_.access_key_id.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, config_.secret_access_key.c_str());
      }
      std::string_view m(method);
      if (m == "PUT") {
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
        curl_easy_setopt(h, CURLOPT_READDATA, &upload);
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
      } else if (m == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
      } else if (m == "DELETE") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
      }
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
      CURLcode rc = curl_easy_perform(h);
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
      curl_slist_free_all(headers);
      if (rc == CURLE_OK) {
        give_back(h);
        return response;
      }
      bool retry = rc == CURLE_COULDNT_CONNECT || rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR ||
                   rc == CURLE_GOT_NOTHING || rc == CURLE_PARTIAL_FILE || rc == CURLE_OPERATION_TIMEDOUT;
      // A handle whose transfer failed is freed rather than pooled, so its connection is not
      // reused. The size check that follows comes before any retry, since a second attempt would
      // meet the same limit.
      curl_easy_cleanup(h);
      if (response.too_large || rc == CURLE_FILESIZE_EXCEEDED)
        return std::unexpected(StoreError{"S3 " + std::string(method) + " " + url + ": the response is larger than " +
                                          std::to_string(limit) + " bytes"});
      last_error = "S3 " + std::string(method) + " " + url + " failed: " + curl_easy_strerror(rc) +
                   (errbuf[0] ? std::string(" (") + errbuf + ")" : std::string());
      if (!retry) break;
    }
    return std::unexpected(StoreError{last_error});
  }

  // S3 describes an error in the Code and Message elements of an XML body. A HEAD reply has no
  // body, so its error text ends at the status.
  StoreError http_error(const char* what, std::string_view key, const Response& r) const {
    std::string code = xml_first(r.body, "Code");
    std::string message = xml_first(r.body, "Message");
    std::string text = "S3 " + std::string(what) + (key.empty() ? "" : " " + std::string(key)) + " in bucket " +
                       config_.bucket + " failed: HTTP " + std::to_string(r.status);
    if (!code.empty()) text += " " + code;
    if (!message.empty()) text += ": " + message;
    return StoreError{text, r.status == 404};
  }

  S3StoreConfig config_;
  std::string base_url_;
  std::string sigv4_;
  bool sign_ = false;
  // Guards pool_ alone. The other members are set in the constructor and only read afterwards, so
  // requests can run in parallel without holding it.
  std::mutex pool_mutex_;
  std::vector<CURL*> pool_;
};

}  // namespace

// Checks only that the settings are present and sends nothing, so a wrong credential or an
// unreachable endpoint first shows up in a later operation.
std::expected<StoreHandle, std::string> open_s3_store(const S3StoreConfig& config) {
  if (config.bucket.empty()) return std::unexpected(std::string("S3 bucket is not set (S3_BUCKET is empty)"));
  if (config.region.empty()) return std::unexpected(std::string("S3 region is not set"));
  ensure_curl_global_init();
  return StoreHandle(std::make_shared<S3Backend>(config));
}

}  // namespace vorn::sync::tier2

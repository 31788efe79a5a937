/*
 * Performs blocking HTTP requests to the relay over one libcurl handle that is kept between
 * requests so that its connections can be reused. Each request puts its state in a local transfer
 * record, and libcurl's callbacks fill that record with the status and body or take the upload
 * from it. A mutex lets one request at a time use the handle. After a failed transfer the handle
 * is thrown away and the next request creates a new one. Two helpers put sizes and status codes
 * into words.
 */
#include "sync/service/relay/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>

#include "sync/blobs/curl_global.hpp"

namespace vorn::sync::relay {

namespace {

// State of one request, shared between `perform` and the callbacks. It can live on the stack of
// `perform`, because the callbacks run only inside the blocking transfer call.
struct Transfer {
  HttpResponse response;
  std::size_t max_body = 0;
  bool read_body = true;
  // Set once the headers of the final answer have ended; on failure it tells the caller whether
  // the relay had begun to answer.
  bool headers_done = false;
  bool too_large = false;
  // Tells a stop that was wanted from a real write error, since libcurl reports both with the same
  // code.
  bool stopped_on_purpose = false;
  ByteView upload;
  // Stays at or below the size of `upload`, so the remaining length in `on_read` cannot wrap
  // around.
  std::size_t uploaded = 0;
};

// libcurl calls this once for each header line, including the status line and the blank line that
// ends the headers.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  const std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim answer (1xx) is followed by the final one.
    t->headers_done = false;
    const auto space = line.find(' ');
    // Makes sure three characters follow the space. In "HTTP/1.1 200 OK" the space is at 8, 8 + 4
    // = 12 fits within 15, and the three characters from index 9 are "200".
    if (space != std::string_view::npos && space + 4 <= line.size()) {
      // `std::stol` throws on text that is not a number, and an exception must not pass through
      // libcurl's C code.
      try {
        t->response.status = std::stol(std::string(line.substr(space + 1, 3)));
      } catch (...) {
        t->response.status = 0;
      }
    }
  } else if ((line == "\r\n" || line == "\n") && t->response.status >= 200) {
    // Reached only for a status of 200 or more, so the blank line after an interim answer does not
    // count as the end.
    t->headers_done = true;
  }
  return len;
}

// Returning fewer bytes than were offered makes libcurl abort with a write error; the flags set
// here tell `perform` why.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  if (!t->read_body) {
    t->stopped_on_purpose = true;
    return 0;  // ends the transfer: only the status was wanted
  }
  // Checked before appending, so the body does not grow past the limit. With a limit of 100 and 90
  // bytes held, a chunk of 10 is accepted and a chunk of 20 ends the transfer.
  if (t->response.body.size() + len > t->max_body) {
    t->too_large = true;
    return 0;
  }
  t->response.body.insert(t->response.body.end(), data, data + len);
  return len;
}

// Hands out the upload piece by piece: 10 bytes through a buffer of 8 go as 8, then 2, and a
// return of 0 means the end.
std::size_t on_read(char* buffer, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = std::min(size * n, t->upload.size() - t->uploaded);
  if (len > 0) std::memcpy(buffer, t->upload.data() + t->uploaded, len);
  t->uploaded += len;
  return len;
}

}  // namespace

// Uses the largest unit that divides the size exactly, so nothing is rounded: 2097152 gives "2
// MiB", 1572864 gives "1536 KiB" and 1500 gives "1500 bytes".
std::string size_text(std::size_t bytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  constexpr std::size_t kKiB = std::size_t{1} << 10;
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes >= kKiB && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// libcurl's global setup has to be done before the first handle exists; the handle itself is
// created by the first request.
HttpClient::HttpClient(HttpLimits limits) : limits_(limits) { ensure_curl_global_init(); }

HttpClient::~HttpClient() {
  if (handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

// With `read_body` false the transfer is stopped at the first piece of body, and the answer comes
// back as a success with its status and an empty body.
std::expected<HttpResponse, HttpFailure> HttpClient::get(const std::string& url, const Headers& headers,
                                                         bool read_body) {
  return perform(url, headers, nullptr, read_body);
}

// The false passed here has no effect, since `perform` reads the answer's body whenever there is
// an upload.
std::expected<HttpResponse, HttpFailure> HttpClient::post(const std::string& url, const Headers& headers,
                                                          ByteView body) {
  return perform(url, headers, &body, false);
}

std::expected<HttpResponse, HttpFailure> HttpClient::perform(const std::string& url, const Headers& headers,
                                                             const ByteView* body, bool read_body) {
  // Held for the whole transfer, because a libcurl handle must not be used by two threads at once;
  // a second caller waits until the first request has ended.
  std::lock_guard lock(mutex_);
  if (handle_ == nullptr) handle_ = curl_easy_init();
  CURL* h = static_cast<CURL*>(handle_);
  if (h == nullptr) return std::unexpected(HttpFailure{false, "could not create an HTTP client handle"});
  curl_easy_reset(h);  // keeps the handle's open connections
  Transfer t;
  t.max_body = limits_.max_body;
  // An upload's answer body is read (and capped) too, so that the connection can be reused.
  t.read_body = body != nullptr ? true : read_body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* list = nullptr;
  // `curl_slist_append` copies the text, so the temporary string may go away at once.
  for (const auto& [name, value] : headers) list = curl_slist_append(list, (name + ": " + value).c_str());
  if (body != nullptr) {
    list = curl_slist_append(list, "Content-Type:");  // no content type of curl's own
    // A name with no value removes the header libcurl would add. Without "Expect" it sends the
    // body without first waiting for a 100 answer.
    list = curl_slist_append(list, "Expect:");
  }
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // A redirect is handed back to the caller as its 3xx status instead of being followed.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its timeouts, which is needed in a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect_timeout.count()));
  // Together with the next option this gives up when less than one byte per second arrives or
  // leaves for the stall time. No limit is set on the total time, so a slow transfer that keeps
  // moving may finish.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits_.stall.count()));
  // Refuses an answer whose announced length is over the limit; `on_body` covers those that
  // announce none.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits_.max_body));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  if (body != nullptr) {
    t.upload = *body;
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    // Giving the length up front lets libcurl announce the body's size instead of sending it in
    // chunks.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  const CURLcode rc = curl_easy_perform(h);
  // The handle outlives this call, so it must let go of the header list before the list is freed.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(list);
  if (rc == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    t.response.status = status;
    return std::move(t.response);
  }
  // This path has no status from libcurl's own query and relies on the one `on_header` parsed. The
  // flag is needed because an oversized body ends in the same error code.
  if (rc == CURLE_WRITE_ERROR && t.stopped_on_purpose) return std::move(t.response);
  // A failed transfer may leave the connection in any state: start afresh next time.
  curl_easy_cleanup(h);
  // Makes the next request create a new handle, and keeps the destructor from freeing the old one
  // twice.
  handle_ = nullptr;
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED)
    return std::unexpected(HttpFailure{true, "the relay's answer is larger than " + size_text(limits_.max_body)});
  // The general text for the code comes first, with the details of this transfer added in brackets
  // when libcurl wrote some.
  std::string text = curl_easy_strerror(rc);
  if (errbuf[0] != '\0') text += " (" + std::string(errbuf) + ")";
  return std::unexpected(HttpFailure{t.headers_done, std::move(text)});
}

// Gives the number with its reason phrase, such as "404 Not Found"; a code that is not listed
// gives the number alone, so 299 becomes "299".
std::string status_text(long status) {
  const char* reason = nullptr;
  switch (status) {
    case 100: reason = "Continue"; break;
    case 101: reason = "Switching Protocols"; break;
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 203: reason = "Non Authoritative Information"; break;
    case 204: reason = "No Content"; break;
    case 205: reason = "Reset Content"; break;
    case 206: reason = "Partial Content"; break;
    case 300: reason = "Multiple Choices"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 303: reason = "See Other"; break;
    case 304: reason = "Not Modified"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 402: reason = "Payment Required"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 406: reason = "Not Acceptable"; break;
    case 407: reason = "Proxy Authentication Required"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 410: reason = "Gone"; break;
    case 411: reason = "Length Required"; break;
    case 412: reason = "Precondition Failed"; break;
    case 413: reason = "Payload Too Large"; break;
    case 414: reason = "URI Too Long"; break;
    case 415: reason = "Unsupported Media Type"; break;
    case 416: reason = "Range Not Satisfiable"; break;
    case 417: reason = "Expectation Failed"; break;
    case 418: reason = "I'm a teapot"; break;
    case 421: reason = "Misdirected Request"; break;
    case 422: reason = "Unprocessable Entity"; break;
    case 423: reason = "Locked"; break;
    case 424: reason = "Failed Dependency"; break;
    case 426: reason = "Upgrade Required"; break;
    case 428: reason = "Precondition Required"; break;
    case 429: reason = "Too Many Requests"; break;
    case 431: reason = "Request Header Fields Too Large"; break;
    case 451: reason = "Unavailable For Legal Reasons"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    case 505: reason = "HTTP Version Not Supported"; break;
    case 507: reason = "Insufficient Storage"; break;
    case 508: reason = "Loop Detected"; break;
    case 510: reason = "Not Extended"; break;
    case 511: reason = "Network Authentication Required"; break;
    default: break;
  }
  return reason ? std::to_string(status) + " " + reason : std::to_string(status);
}

}  // namespace vorn::sync::relay

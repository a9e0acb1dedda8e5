/*
 * Performs one blocking HTTPS request with libcurl and streams the answer to the caller's
 * handlers. Both the GET and the HEAD entry points go through perform, which sets up a handle,
 * runs it and turns the outcome into success or a FetchError. While it runs, libcurl calls back
 * into this code on the same thread: header and write callbacks record when bytes arrive, the
 * write callback feeds the handlers, and the progress callback enforces the time limits. They
 * share one Transfer on perform's stack, which also carries the reason for an abort back to
 * perform.
 */
#include "src/updater/image_fetch.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace corvend_remote::updater {

using trov_common::Error;
using trov_common::Status;
using Clock = std::chrono::steady_clock;

namespace {

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Shared by perform and its callbacks for one request. Settings, handlers and the handle are
// borrowed, so the pointers hold only while perform runs.
struct Transfer {
  const FetchSettings* settings = nullptr;
  const FetchHandlers* handlers = nullptr;
  CURL* easy = nullptr;
  Clock::time_point start;
  Clock::time_point last_bytes;
  // Set by the first header or body byte and never cleared, not even between redirects; it decides
  // which time limit applies and whether a failure may count as a send failure.
  bool any_bytes = false;
  bool status_given = false;
  Status handler_result;
  // Set just before on_progress aborts, so perform can tell a time-out from other failures; points
  // to a string literal and needs no freeing.
  const char* timed_out = nullptr;
};

// Reports the response code of the last answer received, which after redirects is the final one.
// The flag is set before the handler runs, so the handler is called at most once per request even
// if it fails.
Status give_status(Transfer& t) {
  t.status_given = true;
  long code = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
  return t.handlers->on_status ? t.handlers->on_status(code) : Status{};
}

// Returning fewer bytes than were delivered makes libcurl stop with a write error. The handler's
// own error is therefore stored first, and perform returns that instead of libcurl's generic one.
size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  t.last_bytes = Clock::now();
  t.any_bytes = true;
  if (!t.status_given) {
    if (Status s = give_status(t); !s) {
      t.handler_result = std::move(s);
      return 0;
    }
  }
  if (t.handlers->on_body) {
    if (Status s = t.handlers->on_body(std::string_view(data, size * count)); !s) {
      t.handler_result = std::move(s);
      return 0;
    }
  }
  return size * count;
}

// Runs for each header line, those of redirect answers included. A redirect thus ends the wait for
// a first response, and silence from the next server falls under the stall limit.
size_t on_header(char* /*data*/, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  t.last_bytes = Clock::now();
  t.any_bytes = true;
  return size * count;
}

// libcurl calls this about once a second even when nothing arrives, so a limit may be overrun
// slightly. A non-zero return aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  const Clock::time_point now = Clock::now();
  // Counted from the start of the request, name lookup and connecting included: with a 30 s limit,
  // a connection that took 20 s leaves about 10 s for the first byte.
  if (!t.any_bytes && now - t.start > t.settings->response_timeout) {
    t.timed_out = "no response within the time limit";
    return 1;
  }
  if (t.any_bytes && now - t.last_bytes > t.settings->stall_timeout) {
    t.timed_out = "no data within the time limit";
    return 1;
  }
  return 0;
}

// Codes that can mean the request got no answer. Some, such as a time-out, can also occur later,
// so perform additionally requires that no byte has arrived.
bool is_send_failure(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
      return true;
    default:
      return false;
  }
}

tl::expected<void, FetchError> perform(const std::string& url, bool head,
                                       trov_common::tls::TlsType /*tls_type*/,
                                       const FetchSettings& settings,
                                       const FetchHandlers& handlers) {
  // libcurl's global set-up has to precede the first handle; the flag makes simultaneous first
  // callers wait for the one that runs it.
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  const std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return tl::unexpected(FetchError{Error("failed to create an HTTP request"), false});
  std::unique_ptr<curl_slist, ListDeleter> connect_to;
  for (const std::string& entry : settings.connect_to_for_testing) {
    // A failed append returns null and leaves the old list intact, so ownership stays with
    // connect_to until success is known. Appending to a non-empty list returns the same head, and
    // a reset without the release before it would free the list being stored.
    curl_slist* grown = curl_slist_append(connect_to.get(), entry.c_str());
    if (grown == nullptr) return tl::unexpected(FetchError{Error("out of memory"), false});
    (void)connect_to.release();
    connect_to.reset(grown);
  }
  Transfer t;
  t.settings = &settings;
  t.handlers = &handlers;
  t.easy = easy.get();
  char error_buffer[CURL_ERROR_SIZE] = {};
  CURL* c = easy.get();
  // One TLS stack is built in here, so both TLS choices use it.
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Covers the first URL; the next option does the same for redirect targets. A plain http address
  // in either place fails the transfer.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 requires the certificate to match the host name, on top of the chain check above.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, settings.ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  // Keeps libcurl from using signals for its time-outs, which would disturb other threads of the
  // process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // libcurl also decodes these encodings, so on_body receives the unpacked bytes.
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip, zstd");
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 8192L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(settings.connect_timeout.count()));
  if (connect_to) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.get());
  // Turns the request into a HEAD: no body arrives, so on_write and the handlers stay out of it.
  if (head) curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  // Progress reports are off by default; without this on_progress would never run and neither the
  // response nor the stall limit would apply.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  t.start = t.last_bytes = Clock::now();
  const CURLcode rc = curl_easy_perform(c);
  // Checked before the curl code, which would show only that a callback stopped the transfer. An
  // answer had arrived by then, so this is no send failure.
  if (!t.handler_result) return tl::unexpected(FetchError{t.handler_result.error(), false});
  if (rc == CURLE_ABORTED_BY_CALLBACK && t.timed_out != nullptr) {
    return tl::unexpected(
        FetchError{Error(fmt::format("error sending request for url ({}): operation timed out: {}",
                                     url, t.timed_out)),
                   !t.any_bytes});
  }
  if (rc != CURLE_OK) {
    // libcurl does not fill the buffer for every error; the general text for the code stands in
    // when it is empty.
    const std::string detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc);
    // For example, an unresolved host gives send_failure true, while a time-out after the first
    // header gives false.
    return tl::unexpected(
        FetchError{Error(fmt::format("error sending request for url ({}): {}", url, detail)),
                   is_send_failure(rc) && !t.any_bytes});
  }
  // An empty body reaches no write callback; the status still comes first.
  if (!head && !t.status_given) {
    if (Status s = give_status(t); !s) return tl::unexpected(FetchError{s.error(), false});
  }
  return {};
}

// Returns null for a number not listed, which status_text shows as unknown: 404 becomes "404 Not
// Found", 418 becomes "418 <unknown status code>".
const char* reason_phrase(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Content";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return nullptr;
  }
}

}  // namespace

tl::expected<void, FetchError> fetch(const std::string& url, trov_common::tls::TlsType tls_type,
                                     const FetchSettings& settings, const FetchHandlers& handlers) {
  return perform(url, false, tls_type, settings, handlers);
}

tl::expected<void, FetchError> probe(const std::string& url, trov_common::tls::TlsType tls_type,
                                     const FetchSettings& settings) {
  // Without handlers no status is judged, and libcurl does not treat 4xx or 5xx as errors here, so
  // a 404 still counts as success.
  return perform(url, true, tls_type, settings, FetchHandlers{});
}

std::string status_text(long status) {
  const char* phrase = reason_phrase(status);
  return fmt::format("{} {}", status, phrase != nullptr ? phrase : "<unknown status code>");
}

}  // namespace corvend_remote::updater

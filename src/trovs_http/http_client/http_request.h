#pragma once

// One HTTP request over its own libcurl easy handle, made from a client's settings. Blocking
// requests run curl_easy_perform on the calling thread; asynchronous ones run through curl's
// multi socket interface on the caller's io_context (which must run on one thread), whose
// descriptors watch curl's sockets without ever closing them.

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "libs/trov_common/src/base/error.h"
#include "src/trovs_http/http_client/http_client.h"

namespace corvend_remote::trovs_http::http_client {

struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::vector<HttpHeader> headers;  // of the final answer, in order
  std::string body;                 // after content decoding; empty when streamed
  // The first header of that name in any letter case; "" when absent.
  std::string header(std::string_view name) const;
  // The body as text by its declared charset (http_body_text).
  std::string text() const;
};

struct HttpFailure {
  // Send: nothing answered (no status line), URL and scheme errors excepted; Other: the rest.
  enum class Class : std::uint8_t { Send, Other };
  Class failure_class = Class::Other;
  std::string kind;   // "error sending request", "error following redirect", ...
  std::string url;    // the request's URL
  std::string cause;  // libcurl's error buffer, or a handler's error text
  bool is_send() const noexcept { return failure_class == Class::Send; }
  // "<kind> for url (<url>): <cause>".
  std::string full() const;
  // "<kind> for url (<url>)".
  std::string one_line() const;
};

struct HttpRequest {
  std::string method = "GET";  // "HEAD" sends no body and reads none
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;
  // Replaces the client's total time-out for this request.
  std::optional<std::chrono::milliseconds> timeout;
};

// A prepared easy handle. A caller may set further options on handle() (its own limits and
// redirect rules replace the client's) before performing it. Movable; one request at a time.
class EasyRequest {
 public:
  // Pieces of a streamed body with the status of the answer they belong to; an error stops
  // the transfer and becomes its failure.
  using BodySink = std::function<trov_common::Status(long status, std::string_view piece)>;

  static tl::expected<EasyRequest, HttpFailure> create(const HttpClient& client,
                                                       HttpRequest request);
  EasyRequest(EasyRequest&&) noexcept;
  EasyRequest& operator=(EasyRequest&&) noexcept;
  ~EasyRequest();

  CURL* handle() const noexcept;
  // Body pieces go to `sink` instead of into the response.
  void set_body_sink(BodySink sink);

  struct State;
  State& state() noexcept { return *state_; }

 private:
  explicit EasyRequest(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Runs the request on the calling thread.
tl::expected<HttpResponse, HttpFailure> perform_blocking(EasyRequest& request);
// Runs the request on the awaiting coroutine's executor.
boost::asio::awaitable<tl::expected<HttpResponse, HttpFailure>> perform_async(EasyRequest request);

// create + perform_blocking.
tl::expected<HttpResponse, HttpFailure> send_blocking(const HttpClient& client,
                                                      HttpRequest request);
// create + perform_async. Takes its arguments by value: the coroutine outlives the call.
boost::asio::awaitable<tl::expected<HttpResponse, HttpFailure>> send_async(HttpClient client,
                                                                           HttpRequest request);

// Every later handle connects "HOST:PORT" to "127.0.0.1:P" as `entries` say
// ("HOST:PORT:127.0.0.1:P", CURLOPT_CONNECT_TO); empty: none.
void SetConnectToForTesting(std::vector<std::string> entries);

}  // namespace corvend_remote::trovs_http::http_client

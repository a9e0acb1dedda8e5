// A fresh-client HTTPS POST (built-in TLS with the kept trust stores) against a bare libcurl
// POST that trusts only the test CA, both to one local test API server.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "libs/trov_common/src/verifier/system_roots.h"
#include "src/trovs_http/http_client/http_client.h"
#include "src/trovs_http/http_client/http_request.h"
#include "tests/peers/api_server/api_server.h"

namespace {

namespace http = corvend_remote::trovs_http::http_client;

// The one fixture the benchmarks share. Members are destroyed in reverse order, so the server goes
// before the temporary directory that is declared ahead of it.
struct Setup {
  trov_test::TempDir home;
  std::unique_ptr<trov_test::ApiServer> server;
  std::string url;

  Setup() {
    ::setenv("HOME", home.path().c_str(), 1);
    const auto& certs = trov_test::test_certs();
    std::filesystem::copy_file(certs.pem("ca"), home.file("bundle.pem"));
    // The test CA becomes the whole trust store for the built-in TLS client, which is how it comes
    // to accept the server's leaf certificate.
    trov_common::verifier::SetSystemTrustStoreForTesting(home.file("bundle.pem"));
    server = std::make_unique<trov_test::ApiServer>(certs.pem("leaf"), certs.key("leaf"));
    server->set_route("/api/x", R"({"status": 200, "body": "{\"ok\":true}"})");
    url = server->url("/api/x");
  }
};

// Built on the first call and kept until exit, so every benchmark talks to the same server.
Setup& setup() {
  static Setup s;
  return s;
}

http::HttpRequest post_request() {
  return {"POST", setup().url, {{"Content-Type", "application/json"}}, R"({"id":1})", std::nullopt};
}

void BM_FreshClientPostAsync(benchmark::State& state) {
  boost::asio::io_context io;
  for (auto _ : state) {
    // co_spawn only queues the coroutine; nothing is sent until run(). The client is built inside
    // the loop, so its construction is part of each measured pass.
    auto future = boost::asio::co_spawn(
        io,
        http::send_async(http::build_async_http_client(http::TlsType::BuiltinTls, false),
                         post_request()),
        boost::asio::use_future);
    // run() leaves the context stopped once it is out of work, and a second run() would return at
    // once without this reset. Work already queued survives it.
    io.restart();
    io.run();
    // The coroutine has finished by the time run() returns, so get() does not block; it hands over
    // the result or rethrows.
    auto answer = future.get();
    if (!answer || answer->status != 200) state.SkipWithError("request failed");
  }
}
BENCHMARK(BM_FreshClientPostAsync)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_FreshClientPostBlocking(benchmark::State& state) {
  for (auto _ : state) {
    auto answer = http::send_blocking(
        http::build_blocking_http_client(http::TlsType::BuiltinTls, false), post_request());
    if (!answer || answer->status != 200) state.SkipWithError("request failed");
  }
}
BENCHMARK(BM_FreshClientPostBlocking)->Unit(benchmark::kMillisecond)->MinTime(3);

// libcurl treats any return other than the full byte count as a write error and aborts the
// transfer.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

void BM_BareCurlPost(benchmark::State& state) {
  const std::string ca = trov_test::test_certs().pem("ca");
  const std::string body = R"({"id":1})";
  for (auto _ : state) {
    // A new handle on each pass means no connection is reused, so TCP and TLS setup are paid every
    // time, as with a fresh client.
    CURL* c = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_URL, setup().url.c_str());
    curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
    // Clears any CA directory built into libcurl, leaving the one CA file as the only source of
    // trust.
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    // This option also turns the request into a POST. libcurl keeps the pointer and does not copy
    // the text, so body must outlive the transfer.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    const CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // The handle refers to this list during the transfer, so it is freed only after perform has
    // returned.
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    // An HTTP error status still yields CURLE_OK, hence the separate check of the status.
    if (rc != CURLE_OK || status != 200) state.SkipWithError("request failed");
  }
}
BENCHMARK(BM_BareCurlPost)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

BENCHMARK_MAIN();

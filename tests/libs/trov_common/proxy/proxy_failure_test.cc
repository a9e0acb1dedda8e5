#include "libs/trov_common/src/proxy/proxy_failure.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>

namespace trov_common::proxy {
namespace {

struct FailureCase {
  ProxyFailure failure;
  const char* display;
  const char* debug;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.debug; }

class ProxyFailureTextTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ProxyFailureTextTest, DisplayAndDebugForms) {
  EXPECT_EQ(GetParam().failure.display(), GetParam().display);
  EXPECT_EQ(GetParam().failure.debug(), GetParam().debug);
}

INSTANTIATE_TEST_SUITE_P(
    Variants, ProxyFailureTextTest,
    ::testing::Values(
        FailureCase{ProxyFailure::io(IoError::from_os(ECONNREFUSED)),
                    "IO Error: Connection refused",
                    R"(IoError(Os { code: 111, message: "Connection refused" }))"},
        FailureCase{
            ProxyFailure::io(IoError::custom(IoError::Kind::InvalidData,
                                             "stream did not contain valid UTF-8")),
            "IO Error: stream did not contain valid UTF-8",
            R"(IoError(Custom { kind: InvalidData, error: "stream did not contain valid UTF-8" }))"},
        FailureCase{ProxyFailure::target_parse("Target address is invalid: overlong domain"),
                    "Target parse error: Target address is invalid: overlong domain",
                    R"(TargetParseError("Target address is invalid: overlong domain"))"},
        FailureCase{ProxyFailure::http_parse(HttpParseError::TooManyHeaders),
                    "HTTP parse error: too many headers", "HttpParseError(TooManyHeaders)"},
        FailureCase{ProxyFailure::header_too_long(4097),
                    "The maximum response header length is exceeded: 4097",
                    "MaximumResponseHeaderLengthExceeded(4097)"},
        FailureCase{ProxyFailure::end_of_file(), "The end of file is reached", "EndOfFile"},
        FailureCase{ProxyFailure::url_bad_scheme("socks4"), "The url is error: socks4",
                    R"(UrlBadScheme("socks4"))"},
        FailureCase{ProxyFailure::url_parse(UrlError::InvalidPort),
                    "The url parse error: invalid port number", "UrlParseScheme(InvalidPort)"},
        FailureCase{ProxyFailure::no_http_code(), "No HTTP code was found in the response",
                    "NoHttpCode"},
        FailureCase{ProxyFailure::http_code(407), "The HTTP code is not equal 200: 407",
                    "HttpCode200(407)"},
        FailureCase{ProxyFailure::address_resolution("invalid dns name"),
                    "The proxy address resolution failed: invalid dns name",
                    R"(AddressResolutionFailed("invalid dns name"))"},
        FailureCase{
            ProxyFailure::native_tls({"certificate verify failed (self-signed certificate)", 18}),
            "The native tls error: certificate verify failed (self-signed certificate)",
            R"x(NativeTlsError(Ssl { message: "certificate verify failed (self-signed certificate)", verify_result: 18 }))x"}));

TEST(ProxyFailure, SurvivesTheTripThroughTheGeneralError) {
  const ProxyFailure original = ProxyFailure::http_code(407);
  const Error error = original.to_error();
  EXPECT_EQ(error.message, "The HTTP code is not equal 200: 407");
  const ProxyFailure* back = proxy_failure_of(error);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->kind(), ProxyFailure::Kind::HttpCode200);
  EXPECT_EQ(back->status(), 407);

  // A copied error still carries it; a plain error carries none.
  const Error copy = error;
  ASSERT_NE(proxy_failure_of(copy), nullptr);
  EXPECT_EQ(proxy_failure_of(Error("plain")), nullptr);

  const Error io = ProxyFailure::io(IoError::from_os(ETIMEDOUT)).to_error();
  EXPECT_EQ(io.os_code, ETIMEDOUT);
}

}  // namespace
}  // namespace trov_common::proxy

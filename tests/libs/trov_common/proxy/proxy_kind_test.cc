#include "libs/trov_common/src/proxy/proxy_kind.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

namespace trov_common::proxy {
namespace {

namespace ip = boost::asio::ip;

std::string form_name(ProxyKind::Form form) {
  switch (form) {
    case ProxyKind::Form::Http:
      return "Http";
    case ProxyKind::Form::Https:
      return "Https";
    case ProxyKind::Form::Socks5:
      return "Socks5";
  }
  return "?";
}

std::string render(const ProxyResult<ProxyKind>& result) {
  if (!result) return result.error().display();
  const ProxyKind& p = *result;
  std::string out = form_name(p.form) + " " + proxy_authority(p);
  if (p.form != ProxyKind::Form::Socks5) out += " host=" + p.host;
  if (p.credentials) out += " creds=" + p.credentials->username + "/" + p.credentials->password;
  return out;
}

// A resolver that answers from the test: nothing leaves the machine.
struct FakeResolver {
  std::vector<std::string> lookups;
  tl::expected<std::vector<SocketAddress>, IoError> answer =
      std::vector<SocketAddress>{{ip::make_address("192.0.2.7"), 0}};

  Resolver fn() {
    return [this](const std::string& name,
                  std::uint16_t port) -> tl::expected<std::vector<SocketAddress>, IoError> {
      lookups.push_back(fmt::format("{}:{}", name, port));
      if (!answer) return answer;
      std::vector<SocketAddress> out;
      for (auto a : *answer) out.emplace_back(a.address(), port);
      return out;
    };
  }
};

struct ParseCase {
  const char* text;
  const char* expected;
  const char* lookup;  // the name:port looked up, "" for none
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ProxyParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ProxyParseTest, ParsesAsTheSettingSays) {
  FakeResolver resolver;
  EXPECT_EQ(render(parse_proxy_url(GetParam().text, 5000, resolver.fn())), GetParam().expected);
  const std::vector<std::string> lookups =
      *GetParam().lookup ? std::vector<std::string>{GetParam().lookup} : std::vector<std::string>{};
  EXPECT_EQ(resolver.lookups, lookups);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, ProxyParseTest,
    ::testing::Values(
        // Not a URL: read again as a SOCKS5 address; literals need no lookup.
        ParseCase{"127.0.0.1:1080", "Socks5 127.0.0.1:1080", ""},
        ParseCase{"[::1]:1080", "Socks5 [::1]:1080", ""},
        ParseCase{"127.0.0.1", "Socks5 127.0.0.1:1080", ""},
        ParseCase{"1proxy.example:3128", "Socks5 192.0.2.7:3128", "1proxy.example:3128"},
        ParseCase{"socks5://PROXY.example", "Socks5 192.0.2.7:1080", "PROXY.example:1080"},
        ParseCase{"socks5://10.0.0.1", "Socks5 10.0.0.1:1080", ""},
        // A host name that reads as a scheme gets no second try; the text is the URL's.
        ParseCase{"proxy.example:3128", "The url is error: proxy.example:3128", ""},
        ParseCase{"Localhost:1080", "The url is error: localhost:1080", ""},
        // ... and the user information such a text holds is masked.
        ParseCase{"user:s3cret@host:1080", "The url is error: ***@host:1080", ""},
        ParseCase{"socks4://h:1080", "The url is error: socks4", ""},
        ParseCase{"socks5h://h:1080", "The url is error: socks5h", ""},
        ParseCase{"ftp://h.example", "The url is error: ftp", ""},
        ParseCase{"mailto:ops@h.example", "The url is error: ***@h.example", ""},
        // HTTP(S): normalised host, default port dropped from the host text only.
        ParseCase{"https://Proxy.Example", "Https proxy.example:443 host=proxy.example", ""},
        ParseCase{"http://proxy.example:80", "Http proxy.example:80 host=proxy.example", ""},
        ParseCase{"http://proxy.example", "Http proxy.example:80 host=proxy.example", ""},
        ParseCase{"http://proxy.example:8080", "Http proxy.example:8080 host=proxy.example:8080",
                  ""},
        ParseCase{"http://0x7f.1:3128", "Http 127.0.0.1:3128 host=127.0.0.1:3128", ""},
        ParseCase{"https://[2001:DB8::1]:8443", "Https [2001:db8::1]:8443 host=[2001:db8::1]:8443",
                  ""},
        ParseCase{"https://[2001:db8::1]", "Https [2001:db8::1] host=[2001:db8::1]", ""},
        // Credentials: both present (password still percent-encoded), or none.
        ParseCase{"http://user:p%40ss@h.example:3128",
                  "Http h.example:3128 host=h.example:3128 creds=user/p%40ss", ""},
        ParseCase{"http://user@h.example:3128", "Http h.example:3128 host=h.example:3128", ""},
        ParseCase{"http://:pw@h.example", "Http h.example:80 host=h.example creds=/pw", ""},
        ParseCase{"socks5://alice:s3cret@127.0.0.1:9", "Socks5 127.0.0.1:9 creds=alice/s3cret", ""},
        // Second parse errors are the ones shown.
        ParseCase{"127.0.0.1:99999", "The url parse error: invalid port number", ""},
        ParseCase{"9proxy:abc", "The url parse error: invalid port number", ""},
        ParseCase{"[::1", "The url parse error: invalid IPv6 address", ""},
        ParseCase{"exa mple:1080", "The url parse error: invalid domain character", ""},
        ParseCase{"@:1080", "The url parse error: empty host", ""},
        // A bad HTTP URL that reads as "socks5://http://..." names the host "http".
        ParseCase{"http://h:99999", "Socks5 192.0.2.7:1080", "http:1080"}));

TEST(ProxyParse, ResolverOutcomesOfASocksHost) {
  FakeResolver none;
  none.answer = std::vector<SocketAddress>{};
  EXPECT_EQ(render(parse_proxy_url("socks5://h.example", 1, none.fn())),
            "The url parse error: empty host");
  FakeResolver broken;
  broken.answer = tl::unexpected(IoError::custom(IoError::Kind::Other, "lookup failed"));
  EXPECT_EQ(render(parse_proxy_url("socks5://h.example", 1, broken.fn())),
            "IO Error: lookup failed");
}

TEST(ProxyParse, KeepsTheTimeLimitAndAttachedCredentialsReplaceTheUrls) {
  FakeResolver resolver;
  auto proxy = parse_proxy_url("http://a:b@h.example", 777, resolver.fn());
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->timeout_ms, 777u);
  attach_proxy_credentials(*proxy, "alice", "s3cret");
  EXPECT_EQ(proxy->credentials, (Credentials{"alice", "s3cret"}));
}

TEST(ProxyAddress, AppendDefaultPortOnlyWithoutAColon) {
  EXPECT_EQ(append_default_port("h.example", 80), "h.example:80");
  EXPECT_EQ(append_default_port("h.example:8080", 80), "h.example:8080");
  EXPECT_EQ(append_default_port("[::1]", 443), "[::1]");
}

struct SplitCase {
  const char* host;
  const char* name;
  std::uint16_t port;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << '"' << c.host << '"'; }

class SplitHostPortTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitHostPortTest, NameAndPortLookedUp) {
  const auto [name, port] = split_host_port(GetParam().host, 80);
  EXPECT_EQ(name, GetParam().name);
  EXPECT_EQ(port, GetParam().port);
}

INSTANTIATE_TEST_SUITE_P(Hosts, SplitHostPortTest,
                         ::testing::Values(SplitCase{"h.example", "h.example", 80},
                                           SplitCase{"h.example:3128", "h.example", 3128},
                                           SplitCase{"h.example:+3128", "h.example", 3128},
                                           SplitCase{"h.example:70000", "h.example", 80},
                                           SplitCase{"h.example:", "h.example", 80},
                                           // Bracketed IPv6 is one literal, not "[" and more.
                                           SplitCase{"[2001:db8::1]", "2001:db8::1", 80},
                                           SplitCase{"[2001:db8::1]:8443", "2001:db8::1", 8443},
                                           SplitCase{"[::1]:x", "::1", 80}));

TEST(ProxyAddress, ResolveHostPortReachesBracketedIpv6AndNamesFailures) {
  auto v6 = resolve_host_port("[::1]:3128", 80);
  ASSERT_TRUE(v6) << v6.error().display();
  EXPECT_EQ(socket_address_text(*v6), "[::1]:3128");
  auto v4 = resolve_host_port("127.0.0.1", 443);
  ASSERT_TRUE(v4);
  EXPECT_EQ(socket_address_text(*v4), "127.0.0.1:443");

  FakeResolver empty;
  empty.answer = std::vector<SocketAddress>{};
  EXPECT_EQ(resolve_host_port("h.example:1", 80, empty.fn()).error().display(),
            "The proxy address resolution failed: h.example:1");
  FakeResolver broken;
  broken.answer = tl::unexpected(IoError::from_os(ECONNREFUSED));
  EXPECT_EQ(resolve_host_port("h.example", 80, broken.fn()).error().kind(),
            ProxyFailure::Kind::IoError);
}

TEST(ProxyAddress, HostNameForTls) {
  ProxyKind https{ProxyKind::Form::Https, "h.example:8443", {}, {}, 0};
  EXPECT_EQ(*proxy_host_name(https), "h.example");
  https.host = "[2001:db8::1]:8443";
  EXPECT_EQ(*proxy_host_name(https), "2001:db8::1");
  ProxyKind socks{ProxyKind::Form::Socks5, "", {ip::make_address("10.1.2.3"), 1080}, {}, 0};
  EXPECT_EQ(*proxy_host_name(socks), "10.1.2.3");

  EXPECT_TRUE(is_valid_server_name("h.example"));
  EXPECT_TRUE(is_valid_server_name("127.0.0.1"));
  EXPECT_TRUE(is_valid_server_name("2001:db8::1"));
  EXPECT_FALSE(is_valid_server_name(""));
  EXPECT_FALSE(is_valid_server_name("a..b"));
  EXPECT_FALSE(is_valid_server_name("-a.example"));
  EXPECT_FALSE(is_valid_server_name("a b.example"));
  EXPECT_FALSE(is_valid_server_name("[::1]"));
}

struct TargetCase {
  const char* text;
  const char* expected;  // "Ip <addr>", "Domain <name> <port>" or the failure text
};

void PrintTo(const TargetCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

std::string render_target(const ProxyResult<ProxyTarget>& t) {
  if (!t) return t.error().display();
  if (const auto* d = std::get_if<DomainTarget>(&*t)) {
    return fmt::format("Domain {} {}", d->name, d->port);
  }
  return "Ip " + socket_address_text(std::get<SocketAddress>(*t));
}

class TargetFromTextTest : public ::testing::TestWithParam<TargetCase> {};

TEST_P(TargetFromTextTest, ParsesTheDestination) {
  EXPECT_EQ(render_target(target_from_text(GetParam().text)), GetParam().expected);
}

const std::string kLongName(300, 'a');
const std::string kLongTarget = kLongName + ":443";
const std::string kLimitName(255, 'b');
const std::string kLimitTarget = kLimitName + ":443";
const std::string kLimitExpected = "Domain " + kLimitName + " 443";

INSTANTIATE_TEST_SUITE_P(
    Destinations, TargetFromTextTest,
    ::testing::Values(
        TargetCase{"10.0.0.1:21116", "Ip 10.0.0.1:21116"},
        TargetCase{"[2001:db8::1]:21116", "Ip [2001:db8::1]:21116"},
        TargetCase{"rs.example:21116", "Domain rs.example 21116"},
        TargetCase{"rs.example:+443", "Domain rs.example 443"},
        // Not strict literals, so domains: leading zeros, a "+" port.
        TargetCase{"010.0.0.1:80", "Domain 010.0.0.1 80"},
        TargetCase{"10.0.0.1:+80", "Domain 10.0.0.1 80"},
        TargetCase{"rs.example",
                   "Target parse error: Target address is invalid: invalid address format"},
        TargetCase{"rs.example:70000",
                   "Target parse error: Target address is invalid: invalid address format"},
        TargetCase{"rs.example:",
                   "Target parse error: Target address is invalid: invalid address format"},
        // Nothing that could end or split a CONNECT request line.
        TargetCase{"evil.example:80 HTTP/1.1\r\nX: y\r\n\r\nGET / HTTP/1.1\r\nHost: a:80",
                   "Target parse error: Target address is invalid: invalid address format"},
        TargetCase{"a b:80",
                   "Target parse error: Target address is invalid: invalid address format"},
        TargetCase{"a\x7F:80",
                   "Target parse error: Target address is invalid: invalid address format"},
        TargetCase{kLongTarget.c_str(),
                   "Target parse error: Target address is invalid: overlong domain"},
        TargetCase{kLimitTarget.c_str(), kLimitExpected.c_str()}));

TEST(ProxyTarget, HostAndPortForConnect) {
  EXPECT_EQ(target_host_and_port(ProxyTarget(DomainTarget{"rs.example", 443})),
            std::make_pair(std::string("rs.example"), std::uint16_t{443}));
  EXPECT_EQ(target_host_and_port(ProxyTarget(SocketAddress(ip::make_address("2001:db8::1"), 80))),
            std::make_pair(std::string("[2001:db8::1]"), std::uint16_t{80}));
  EXPECT_EQ(target_host_and_port(ProxyTarget(SocketAddress(ip::make_address("10.0.0.1"), 8))),
            std::make_pair(std::string("10.0.0.1"), std::uint16_t{8}));
}

}  // namespace
}  // namespace trov_common::proxy

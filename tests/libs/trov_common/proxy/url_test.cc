#include "libs/trov_common/src/proxy/url.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace trov_common::proxy {
namespace {

struct UrlCase {
  const char* input;
  const char* expected;  // the serialisation, or the error text
};

void PrintTo(const UrlCase& c, std::ostream* os) { *os << '"' << c.input << '"'; }

std::string outcome(std::string_view input) {
  auto url = parse_url(input);
  if (!url) return std::string(url_error_text(url.error()));
  return url->serialize();
}

class UrlParseTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(UrlParseTest, SerialisesOrNamesTheError) {
  EXPECT_EQ(outcome(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Standard, UrlParseTest,
    ::testing::Values(
        // Special schemes: host lower-cased, default port dropped, dot segments resolved.
        UrlCase{"HTTP://EXAMPLE.com:80/a/../b?x y#f g", "http://example.com/b?x%20y#f%20g"},
        UrlCase{"https://h.example:443", "https://h.example/"},
        UrlCase{"http:\\\\h.example\\p", "http://h.example/p"},
        UrlCase{"http:h.example", "http://h.example/"},
        UrlCase{"  http://h.example/\t\n ", "http://h.example/"},
        UrlCase{"http://u:p@h/", "http://u:p@h/"}, UrlCase{"http://u:@h/", "http://u@h/"},
        UrlCase{"http://a@b@c/", "http://a%40b@c/"},
        UrlCase{"http://us er:p{}ss@h/", "http://us%20er:p%7B%7Dss@h/"},
        // Hosts: IPv4 in all its spellings, IPv6 compressed, failures by kind.
        UrlCase{"http://4294967295/", "http://255.255.255.255/"},
        UrlCase{"http://0x7f.1/", "http://127.0.0.1/"},
        UrlCase{"http://0300.0250.1/", "http://192.168.0.1/"},
        UrlCase{"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
        UrlCase{"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
        UrlCase{"http://[0:0:0:0:0:0:0:0]/", "http://[::]/"},
        UrlCase{"http://256.0.0.1/", "invalid IPv4 address"},
        UrlCase{"http://1.2.3.4.5/", "invalid IPv4 address"},
        UrlCase{"http://0x100000000/", "invalid IPv4 address"},
        UrlCase{"http://[::1", "invalid IPv6 address"},
        UrlCase{"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
        UrlCase{"http://[::1::2]/", "invalid IPv6 address"},
        UrlCase{"http://[1.2.3.4]/", "invalid IPv6 address"},
        UrlCase{"http://exa%20mple/", "invalid domain character"},
        UrlCase{"http://a<b/", "invalid domain character"},
        UrlCase{"http://a%/", "invalid domain character"},
        // No IDNA: a name that would need it is refused, also percent-encoded.
        UrlCase{"https://b\xC3\xBC"
                "cher.example/",
                "invalid international domain name"},
        UrlCase{"https://b%C3%BCcher.example/", "invalid international domain name"},
        UrlCase{"http://user@/", "empty host"}, UrlCase{"http://:80", "empty host"},
        UrlCase{"http:", "empty host"}, UrlCase{"http://", "empty host"},
        UrlCase{"socks5://:1080", "empty host"}, UrlCase{"socks5://u:p@", "empty host"},
        UrlCase{"http://h:65536", "invalid port number"},
        UrlCase{"http://h:8a", "invalid port number"},
        UrlCase{"socks5://h:-1", "invalid port number"}, UrlCase{"http://h:/", "http://h/"},
        UrlCase{"http://h:0008080/", "http://h:8080/"},
        // Non-special schemes: opaque hosts keep their case; hostless URLs keep their text.
        UrlCase{"socks5://PROXY.example:1080", "socks5://PROXY.example:1080"},
        UrlCase{"socks5://[::1]:5/x", "socks5://[::1]:5/x"},
        UrlCase{"socks5://a b", "invalid domain character"},
        UrlCase{"socks5://a\\b", "invalid domain character"},
        UrlCase{"socks5://h\x7F", "socks5://h%7F"}, UrlCase{"socks5://", "socks5://"},
        UrlCase{"mailto:User@Example", "mailto:User@Example"},
        UrlCase{"localhost:1080", "localhost:1080"},
        UrlCase{"Proxy.Example:3128", "proxy.example:3128"}, UrlCase{"foo:/a/./b/../c", "foo:/a/c"},
        UrlCase{"foo:/.//p", "foo:/.//p"}, UrlCase{"file:///etc/hosts", "file:///etc/hosts"},
        // Not absolute: no scheme, or one that does not begin with a letter.
        UrlCase{"1080", "relative URL without a base"},
        UrlCase{"127.0.0.1:1080", "relative URL without a base"},
        UrlCase{"[::1]:1080", "relative URL without a base"},
        UrlCase{"", "relative URL without a base"},
        UrlCase{"exa mple:1080", "relative URL without a base"}));

}  // namespace
}  // namespace trov_common::proxy

// Cross-checks the URL step against Debian's nodejs (its WHATWG URL class) over the proxy_url
// fuzz corpus and a few more texts. A check only: the parse table pins the expected results
// itself. Any other nodejs build is skipped with a message.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "libs/trov_common/src/proxy/url.h"
#include "tests/peers/net_peers/net_peers.h"

namespace trov_common::proxy {
namespace {

std::string command_output(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(UrlNodeCheck, AgreesWithDebiansNodejs) {
  if (!trov_test::have_program("/usr/bin/node")) GTEST_SKIP() << "nodejs is not installed";
  const std::string version = command_output("dpkg-query -W -f='${Version}' nodejs 2>/dev/null");
  if (version.find("dfsg") == std::string::npos && version.find("deb12") == std::string::npos) {
    GTEST_SKIP() << "nodejs " << version << " is not Debian's build; URL cross-check skipped";
  }
  std::vector<std::string> inputs = {"127.0.0.1:1080",
                                     "socks5://h.example",
                                     "http://u:p%40s@H.example:80/a/../b",
                                     "proxy.example:3128",
                                     "https://[2001:DB8::1]:443",
                                     "http://0x7f.1/",
                                     "socks5://a b",
                                     "http://h:65536"};
  for (const auto& e : std::filesystem::directory_iterator(TROV_PROXY_URL_CORPUS)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    inputs.push_back(s.str());
  }
  trov_test::TempDir dir;
  nlohmann::json list = nlohmann::json::array();
  for (const auto& i : inputs) list.push_back(i);
  trov_test::write_text_file(dir.file("in.json"),
                             list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  const std::string script =
      "const i=JSON.parse(require('fs').readFileSync(process.argv[1],'utf8'));"
      "console.log(JSON.stringify(i.map(t=>{try{return {ok:true,href:new URL(t).href}}"
      "catch(e){return {ok:false}}})))";
  trov_test::write_text_file(dir.file("check.js"), script);
  const auto answers = nlohmann::json::parse(
      command_output("/usr/bin/node " + dir.file("check.js") + " " + dir.file("in.json")));
  ASSERT_EQ(answers.size(), inputs.size());
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    auto ours = parse_url(inputs[k]);
    // No IDNA here by design; node maps such names.
    if (!ours && ours.error() == UrlError::IdnaError) continue;
    EXPECT_EQ(ours.has_value(), answers[k]["ok"].get<bool>()) << inputs[k];
    if (ours && answers[k]["ok"].get<bool>()) {
      EXPECT_EQ(ours->serialize(), answers[k]["href"].get<std::string>()) << inputs[k];
    }
  }
}

}  // namespace
}  // namespace trov_common::proxy

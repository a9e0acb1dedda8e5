/*
 * Starts a turnserver child for tests, STUN only or with TURN relaying, and holds the small STUN
 * client that shows it is up. The two factories differ in the argument list they build; start()
 * tries it on up to five picked ports, sends Binding requests until one is answered, and then
 * checks in /proc that no other process shares the port. Only then are port_ and process_ set, so
 * a server that never came up leaves process_ empty. stun_request() and udp_exchange() can also
 * carry other messages.
 */
#include "tests/peers/coturn/coturn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace trov_test {
namespace {

constexpr char kTurnserver[] = "/usr/bin/turnserver";
constexpr std::uint32_t kMagicCookie = 0x2112A442;

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// IPv6 is tried first; dotted IPv4 text fails there and goes on to the second attempt. Both views
// lie over the same zeroed storage, and length tells the kernel how much of it counts. Host names
// give false, as nothing is looked up.
bool make_address(const std::string& ip, std::uint16_t port, SocketAddress& out) {
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  if (::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    out.length = sizeof(sockaddr_in6);
    return true;
  }
  if (::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    out.length = sizeof(sockaddr_in);
    return true;
  }
  return false;
}

// Socket inodes of `pid`'s open descriptors.
std::set<std::string> socket_inodes(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  // With ec, a process that is gone or unreadable gives an empty loop instead of an exception.
  // port_shared_with_others() then takes any live socket on the port for a stranger's, so the port
  // is refused.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0 && target.size() > 9) {
      // The link reads "socket:[12345]", 14 characters: skip 8, keep 14 - 9 = 5, which gives
      // "12345".
      inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  return inodes;
}

// Whether some socket on local `port` in this network namespace belongs to another process.
bool port_shared_with_others(pid_t pid, std::uint16_t port) {
  const std::set<std::string> ours = socket_inodes(pid);
  char port_hex[8];
  // The tables print ports as four upper-case hex digits, so 3478 is looked for as "0D96".
  std::snprintf(port_hex, sizeof port_hex, "%04X", port);
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6", "/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const auto colon = local.rfind(':');
      if (colon == std::string::npos || local.substr(colon + 1) != port_hex) continue;
      // Inode 0 marks a socket that no process holds any more, such as one in TIME_WAIT.
      if (inode != "0" && ours.count(inode) == 0) return true;
    }
  }
  return false;
}

std::uint16_t random_in(std::uint16_t low, std::uint16_t high) {
  static thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<std::uint16_t>(std::uniform_int_distribution<int>(low, high)(gen));
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// Sends one datagram and takes at most one answer. A bad address, a failed or short send, a
// timeout and a receive error all give an empty vector, so callers cannot tell them apart. An
// answer longer than 2048 bytes is cut off there.
std::vector<std::uint8_t> udp_exchange(const std::string& ip, std::uint16_t port,
                                       const std::vector<std::uint8_t>& datagram,
                                       std::chrono::milliseconds timeout) {
  SocketAddress to;
  if (!make_address(ip, port, to)) return {};
  const int fd = ::socket(to.storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  std::vector<std::uint8_t> answer;
  if (::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to.storage),
               to.length) == static_cast<ssize_t>(datagram.size())) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
      std::uint8_t buf[2048];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) answer.assign(buf, buf + n);
    }
  }
  ::close(fd);
  return answer;
}

std::vector<std::uint8_t> stun_request(std::uint16_t type,
                                       const std::vector<std::uint8_t>& attributes,
                                       std::vector<std::uint8_t>* transaction_id) {
  std::vector<std::uint8_t> request(20, 0);
  request[0] = static_cast<std::uint8_t>(type >> 8);
  request[1] = static_cast<std::uint8_t>(type);
  // The length counts the attributes only, not the 20-byte header, high byte first: 300 bytes give
  // 1 and 44.
  request[2] = static_cast<std::uint8_t>(attributes.size() >> 8);
  request[3] = static_cast<std::uint8_t>(attributes.size());
  // The same value as kMagicCookie, written out in network byte order.
  request[4] = 0x21;
  request[5] = 0x12;
  request[6] = 0xA4;
  request[7] = 0x42;
  // A fresh id for each request lets is_binding_success() refuse a late answer to an earlier one.
  for (std::size_t i = 8; i < 20; ++i) request[i] = static_cast<std::uint8_t>(random_in(0, 255));
  if (transaction_id) transaction_id->assign(request.begin() + 8, request.end());
  request.insert(request.end(), attributes.begin(), attributes.end());
  return request;
}

std::vector<std::uint8_t> stun_binding_exchange(const std::string& ip, std::uint16_t port,
                                                std::chrono::milliseconds timeout,
                                                std::vector<std::uint8_t>* transaction_id) {
  return udp_exchange(ip, port, stun_request(0x0001, {}, transaction_id), timeout);
}

bool is_binding_success(const std::vector<std::uint8_t>& datagram,
                        const std::vector<std::uint8_t>& transaction_id) {
  // The size checks cover the fixed offsets read below: the cookie at 4 and the id at 8 to 19.
  if (datagram.size() < 20 || transaction_id.size() != 12) return false;
  std::uint32_t cookie = 0;
  std::memcpy(&cookie, datagram.data() + 4, 4);
  // Type 0x0101 is the success answer to the 0x0001 request; an error answer (0x0111) fails here.
  return datagram[0] == 0x01 && datagram[1] == 0x01 && ntohl(cookie) == kMagicCookie &&
         std::equal(transaction_id.begin(), transaction_id.end(), datagram.begin() + 8);
}

std::unique_ptr<Coturn> Coturn::stun_only(std::vector<std::string> listen) {
  std::unique_ptr<Coturn> server(new Coturn());
  server->listen_ = std::move(listen);
  // The lambda runs inside start(), once per attempt. File names carry the attempt number, so that
  // "Cannot bind" from an earlier attempt is not read again from the log.
  server->start([&server = *server](std::uint16_t port, int attempt) {
    const std::string dir = server.dir_.path();
    const std::string tag = std::to_string(attempt);
    server.log_file_ = dir + "/turn" + tag + ".log";
    std::vector<std::string> argv{kTurnserver, "-n", "--stun-only"};
    for (const auto& address : server.listen_) argv.insert(argv.end(), {"-L", address});
    argv.insert(argv.end(),
                {"-p", std::to_string(port), "--no-tls", "--no-dtls", "--no-cli", "--userdb",
                 dir + "/turndb" + tag, "--log-file", server.log_file_, "--simple-log",
                 "--no-stdout-log", "--pidfile", dir + "/turn" + tag + ".pid"});
    return argv;
  });
  return server;
}

std::unique_ptr<Coturn> Coturn::turn(TurnCredentials credentials) {
  std::unique_ptr<Coturn> server(new Coturn());
  server->listen_ = {"127.0.0.1"};
  server->credentials_ = std::move(credentials);
  // This server logs to stdout, so log_file_ stays empty and log() uses the process output alone.
  server->start([&server = *server](std::uint16_t port, int attempt) {
    // Relay ports below the kernel's ephemeral range, so picked listening ports never meet them.
    server.min_relay_port_ = static_cast<std::uint16_t>(random_in(200, 319) * 100);
    server.max_relay_port_ = static_cast<std::uint16_t>(server.min_relay_port_ + 99);
    const std::string dir = server.dir_.path();
    const TurnCredentials& c = server.credentials_;
    return std::vector<std::string>{kTurnserver,
                                    "-n",
                                    "-v",
                                    "--listening-ip=127.0.0.1",
                                    "--relay-ip=127.0.0.1",
                                    "-p",
                                    std::to_string(port),
                                    "--min-port=" + std::to_string(server.min_relay_port_),
                                    "--max-port=" + std::to_string(server.max_relay_port_),
                                    "--allow-loopback-peers",
                                    "--lt-cred-mech",
                                    "--user=" + c.user + ":" + c.password,
                                    "--realm=" + c.realm,
                                    "--userdb=" + dir + "/turndb" + std::to_string(attempt),
                                    "--no-cli",
                                    "--no-tls",
                                    "--no-dtls",
                                    "--log-file=stdout"};
  });
  return server;
}

template <class MakeArgv>
void Coturn::start(MakeArgv argv_for) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::uint16_t port = pick_free_port();
    if (port == 0) continue;
    // Cleared before argv_for() runs, since the stun_only() lambda sets it there and the turn()
    // one leaves it empty.
    log_file_.clear();
    auto process = std::make_unique<PeerProcess>(
        argv_for(port, attempt), dir_.file("out" + std::to_string(attempt) + ".log"));
    bool ready = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (process->pid() > 0 && process->running() && std::chrono::steady_clock::now() < end) {
      const std::string written = process->log() + (log_file_.empty() ? "" : read_file(log_file_));
      if (written.find("Cannot bind") != std::string::npos) break;
      std::vector<std::uint8_t> id;
      const auto answer =
          stun_binding_exchange(listen_.front(), port, std::chrono::milliseconds(100), &id);
      if (is_binding_success(answer, id)) {
        // A valid answer alone could come from another server on the same port, so the owners are
        // checked as well.
        ready = !port_shared_with_others(process->pid(), port);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (ready) {
      port_ = port;
      process_ = std::move(process);
      return;
    }
    // Another process holds the port (or took it between the pick and the bind): next port.
    min_relay_port_ = max_relay_port_ = 0;
  }
}

// Lets go of the process before the members are destroyed, among them dir_, which holds the files
// it writes to.
Coturn::~Coturn() { process_.reset(); }

std::string Coturn::url(const std::string& scheme) const {
  const std::string& host = listen_.front();
  const bool v6 = host.find(':') != std::string::npos;
  // An IPv6 host needs brackets to keep its colons apart from the port: stun, ::1 and 3478 give
  // "stun:[::1]:3478".
  return scheme + ":" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port_);
}

std::string Coturn::log() const {
  std::string text = process_ ? process_->log() : std::string();
  // Read even without a process, so a failed stun_only() start can still show the last attempt's
  // log.
  if (!log_file_.empty()) text += read_file(log_file_);
  return text;
}

}  // namespace trov_test

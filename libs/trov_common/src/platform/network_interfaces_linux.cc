// getifaddrs AF_PACKET entries stand in for the AF_LINK entries of macOS.
#include "libs/trov_common/src/platform/network_interfaces.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>

#include <algorithm>
#include <cerrno>

namespace trov_common::platform {

// Copies what it needs out of the getifaddrs list, which is released before returning, so the
// items own their names and address bytes. Entries without an address or of another family are
// skipped.
Result<std::vector<LinkLayerAddress>> link_layer_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return tl::unexpected(Error::from_errno("getifaddrs", errno));
  std::vector<LinkLayerAddress> out;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) continue;
    sockaddr_ll link{};
    // Copied bytewise into a real sockaddr_ll, so the fields are not read through a pointer to
    // another type.
    std::copy_n(reinterpret_cast<const unsigned char*>(entry->ifa_addr), sizeof link,
                reinterpret_cast<unsigned char*>(&link));
    // sll_addr has 8 bytes: a 6-byte Ethernet address gives 6, a reported length of 20 gives 8.
    const std::size_t length = std::min<std::size_t>(link.sll_halen, sizeof link.sll_addr);
    LinkLayerAddress item;
    item.interface_name = entry->ifa_name ? entry->ifa_name : "";
    item.address.assign(link.sll_addr, link.sll_addr + length);
    // Either sign is enough, the interface flag or the hardware type.
    item.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0 || link.sll_hatype == ARPHRD_LOOPBACK;
    out.push_back(std::move(item));
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace trov_common::platform

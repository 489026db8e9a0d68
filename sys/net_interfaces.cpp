/*
 * Copies the system's interface address list into owned entries, one per list node and in list
 * order, so the list can be freed before returning; a node without an address keeps has_address
 * false and no family.
 */
#include "sys/net_interfaces.hpp"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <sys/socket.h>

#include <algorithm>

namespace lumevra {

std::optional<std::vector<InterfaceAddress>> list_interface_addresses() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::vector<InterfaceAddress> out;
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        InterfaceAddress entry;
        if (it->ifa_name) entry.name = it->ifa_name;
        if (it->ifa_addr) {
            entry.has_address = true;
            entry.family = it->ifa_addr->sa_family;
            if (entry.family == AF_PACKET) {
                const auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
                // sll_halen is clamped to the size of the sll_addr array, so a larger reported
                // length cannot copy past it.
                size_t len = std::min<size_t>(ll->sll_halen, sizeof(ll->sll_addr));
                entry.hardware.assign(ll->sll_addr, ll->sll_addr + len);
            }
        }
        out.push_back(std::move(entry));
    }
    ::freeifaddrs(list);
    return out;
}

}  // namespace lumevra

// The system's list of interface addresses (getifaddrs), in its own order.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace lumevra {

struct InterfaceAddress {
    std::string name;
    bool has_address = false;
    int family = 0;                      // the address family when there is an address
    std::vector<unsigned char> hardware;  // the link-layer address of a packet-family entry
};

// nullopt when the list cannot be had.
std::optional<std::vector<InterfaceAddress>> list_interface_addresses();

}  // namespace lumevra

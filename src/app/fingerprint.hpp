// A stable identifier of this machine: the SHA-256 of a hardware address, the
// machine's id line and the application identifier. It never fails; a part
// that cannot be had is left out.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sys/net_interfaces.hpp"

namespace lumevra {

inline constexpr const char* kMachineIdPath = "/etc/machine-id";

// The first packet-family entry with a 6-byte address that is not all zero,
// as "AA:BB:CC:DD:EE:FF"; nullopt when no entry qualifies.
std::optional<std::string> mac_text(const std::vector<InterfaceAddress>& entries);

// The file's first line without its line end (lossy UTF-8); nullopt when the
// file is missing, unreadable or that line is empty.
std::optional<std::string> machine_id_line(const std::filesystem::path& path = kMachineIdPath);

// 64 lower-case hex digits of SHA-256(mac + id line + APP_IDENTIFIER).
std::string fingerprint_of(const std::optional<std::string>& mac, const std::optional<std::string>& id_line);

// The machine's fingerprint, computed afresh.
std::string device_fingerprint();

}  // namespace lumevra

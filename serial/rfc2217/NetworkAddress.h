#pragma once
// The address of a port served over the network: "rfc2217://host:port"
// (the scheme in any case), host a name, an IPv4 address or an IPv6
// address in brackets, port 1 to 65535, nothing more.
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

struct TPortName;

struct TNetworkAddress {
    std::string Host; // a name, an IPv4 or (without brackets) IPv6 address
    std::uint16_t TcpPort = 0;
};

std::optional<TNetworkAddress> ReadNetworkAddress(const std::string& text);
// "rfc2217://host:port", IPv6 hosts in brackets.
std::string NetworkAddressText(const TNetworkAddress& address);

// The reader of the network port's kind, for the table of kinds.
bool ReadNetworkName(const std::string& text, bool typed, TPortName& name);

} // namespace platform

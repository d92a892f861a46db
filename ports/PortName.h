#pragma once
// A serial port's name, read once: COM port n, a device path, or a port
// served over the network ("rfc2217://host:port"). The serial driver names
// COM ports as the system's open takes them ("\\.\COMn"), people type
// "COM3"; everything else takes the port as this type.
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

struct TPortName {
    unsigned Com = 0; // 1 to 255 for COM port n; 0 for a device path
    std::string Path; // the device path as given, when Com is 0 and Host is empty
    std::string Host; // a network port's host: a name, an IPv4 or (without brackets) IPv6 address
    std::uint16_t TcpPort = 0;

    bool IsCom() const { return Com != 0; }
    bool IsNetwork() const { return !Host.empty(); }
    // What the serial services open: "\\.\COMn", the path, or the address.
    std::string SystemName() const;

    static TPortName OfCom(unsigned n);
    // As the driver names a port: "\\.\COMn" is COM port n, a valid network
    // address is a network port, anything else is a device path.
    static TPortName FromSystemName(const std::string& name);
    // As a person types it: "COMn" in any case, a network address, or a
    // device path (it has a slash, or on Windows a backslash); nothing when
    // it is none of them (an address that is not valid included).
    static std::optional<TPortName> FromUserText(const std::string& text);
    // "rfc2217://host:port" (the scheme in any case): host a name, an IPv4
    // address or an IPv6 address in brackets, port 1 to 65535, nothing more.
    static std::optional<TPortName> FromNetworkAddress(const std::string& text);
    // Whether `text` is meant as a network address (it has the scheme),
    // valid or not.
    static bool LooksLikeNetworkAddress(const std::string& text);
};

} // namespace platform

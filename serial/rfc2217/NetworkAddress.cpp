#include "serial/rfc2217/NetworkAddress.h"
#include "ports/PortName.h"

#include <algorithm>
#include <cstddef>

namespace platform {
namespace {

constexpr const char* kNetworkScheme = "rfc2217://";

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool IsHexDigit(char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Four decimal parts 0 to 255 without leading zeros.
bool IsIpv4(const std::string& text) {
    int parts = 0;
    for (std::size_t start = 0; start <= text.size(); ++parts) {
        std::size_t dot = text.find('.', start);
        if (dot == std::string::npos)
            dot = text.size();
        const std::string part = text.substr(start, dot - start);
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0'))
            return false;
        for (char c : part)
            if (!IsDigit(c))
                return false;
        if (std::stoi(part) > 255)
            return false;
        start = dot + 1;
    }
    return parts == 4;
}

// Groups of up to four hex digits in `text` separated by single colons;
// the last may be an IPv4 address (two groups). -1 when malformed.
int Ipv6Groups(const std::string& text, bool last) {
    if (text.empty())
        return 0;
    int groups = 0;
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t colon = text.find(':', start);
        if (colon == std::string::npos)
            colon = text.size();
        const std::string group = text.substr(start, colon - start);
        if (last && colon == text.size() && group.find('.') != std::string::npos) {
            if (!IsIpv4(group))
                return -1;
            groups += 2;
        } else {
            if (group.empty() || group.size() > 4)
                return -1;
            for (char c : group)
                if (!IsHexDigit(c))
                    return -1;
            ++groups;
        }
        start = colon + 1;
    }
    return groups;
}

// Eight groups, or fewer with one "::" standing for the missing ones.
bool IsIpv6(const std::string& text) {
    const std::size_t gap = text.find("::");
    if (gap == std::string::npos)
        return Ipv6Groups(text, true) == 8;
    const std::string head = text.substr(0, gap), tail = text.substr(gap + 2);
    if (tail.find("::") != std::string::npos)
        return false;
    const int before = Ipv6Groups(head, false), after = Ipv6Groups(tail, true);
    return before >= 0 && after >= 0 && before + after < 8;
}

// A label the system's address reader takes for a number: decimal, octal
// or "0x" hexadecimal.
bool IsNumericLabel(const std::string& label) {
    if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X'))
        return std::all_of(label.begin() + 2, label.end(), IsHexDigit);
    return std::all_of(label.begin(), label.end(), IsDigit);
}

// A host name: labels of letters, digits and hyphens (not at either end),
// 1 to 63 characters each, 253 at most in all. A name whose last label is a
// number is an address, and must then be a plain IPv4 address: the
// system's reader would take "0x7f.1" or "127.1" for 127.0.0.1.
bool IsHostName(const std::string& text) {
    if (text.empty() || text.size() > 253)
        return false;
    const std::size_t lastDot = text.rfind('.');
    const bool numeric = IsNumericLabel(text.substr(lastDot == std::string::npos ? 0 : lastDot + 1));
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t dot = text.find('.', start);
        if (dot == std::string::npos)
            dot = text.size();
        const std::size_t length = dot - start;
        if (length == 0 || length > 63 || text[start] == '-' || text[dot - 1] == '-')
            return false;
        for (std::size_t i = start; i < dot; ++i) {
            const char c = text[i];
            if (!IsLetter(c) && !IsDigit(c) && c != '-')
                return false;
        }
        start = dot + 1;
    }
    return !numeric || IsIpv4(text);
}

} // namespace

std::optional<TNetworkAddress> ReadNetworkAddress(const std::string& text) {
    const std::string scheme = kNetworkScheme;
    if (text.size() < scheme.size())
        return std::nullopt;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        if (c != scheme[i])
            return std::nullopt;
    }
    const std::string rest = text.substr(scheme.size());
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string::npos)
        return std::nullopt;
    std::string host = rest.substr(0, colon);
    const std::string port = rest.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port[0] == '0')
        return std::nullopt;
    for (char c : port)
        if (!IsDigit(c))
            return std::nullopt;
    const long number = std::stol(port);
    if (number > 65535)
        return std::nullopt;
    if (!host.empty() && host.front() == '[') {
        if (host.back() != ']')
            return std::nullopt;
        host = host.substr(1, host.size() - 2);
        if (!IsIpv6(host))
            return std::nullopt;
    } else if (!IsHostName(host)) {
        return std::nullopt;
    }
    return TNetworkAddress{host, std::uint16_t(number)};
}

std::string NetworkAddressText(const TNetworkAddress& address) {
    const bool v6 = address.Host.find(':') != std::string::npos;
    return kNetworkScheme + (v6 ? "[" + address.Host + "]" : address.Host) + ":" + std::to_string(address.TcpPort);
}

bool ReadNetworkName(const std::string& text, bool, TPortName& name) {
    const std::optional<TNetworkAddress> address = ReadNetworkAddress(text);
    if (!address)
        return false;
    name.System = NetworkAddressText(*address);
    return true;
}

} // namespace platform

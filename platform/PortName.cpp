/*
 * Turns text into a COM number or a device path, and back into what the system's open takes. Both
 * parsers rely on ComNumberAt and differ when it finds no number: a system name is kept as a path,
 * while typed text must contain a slash or backslash to count as one.
 */
#include "PortName.h"

namespace platform {
namespace {

constexpr unsigned kMaxComNumber = 255;
constexpr const char* kSystemPrefix = "\\\\.\\";

// The number of "COMn" from `start` on, n from 1 to 255 without a leading
// zero; the letters in any case when `anyCase`.
std::optional<unsigned> ComNumberAt(const std::string& text, std::size_t start, bool anyCase) {
    // At least one character must follow the three letters, which also keeps the fixed-position
    // reads below inside the text.
    if (text.size() <= start + 3)
        return std::nullopt;
    for (std::size_t i = 0; i < 3; ++i) {
        char c = text[start + i];
        if (anyCase && c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
        if (c != "COM"[i])
            return std::nullopt;
    }
    if (text[start + 3] == '0')
        return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = start + 3; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + unsigned(c - '0');
        if (value > kMaxComNumber)
            return std::nullopt;
    }
    return value;
}

} // namespace

std::string TPortName::SystemName() const {
    return IsCom() ? kSystemPrefix + std::string("COM") + std::to_string(Com) : Path;
}

TPortName TPortName::OfCom(unsigned n) {
    TPortName name;
    name.Com = n;
    return name;
}

TPortName TPortName::FromSystemName(const std::string& name) {
    const std::string prefix = kSystemPrefix;
    if (name.compare(0, prefix.size(), prefix) == 0)
        if (auto number = ComNumberAt(name, prefix.size(), false))
            return OfCom(*number);
    // "\\.\COM256" is out of range and lands here; SystemName then gives the same text back.
    TPortName path;
    path.Path = name;
    return path;
}

std::optional<TPortName> TPortName::FromUserText(const std::string& text) {
    if (auto number = ComNumberAt(text, 0, true))
        return OfCom(*number);
    // A typed "COM0" or "COM300" has no slash and gives nothing.
    if (text.find_first_of("/\\") == std::string::npos)
        return std::nullopt;
    TPortName path;
    path.Path = text;
    return path;
}

} // namespace platform

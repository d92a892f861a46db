/*
 * Works out what a port name means by offering the text to the rows of the table of kinds, and
 * supplies two of the readers that table points to. Control runs in a circle: FromSystemName and
 * FromUserText call Read, Read calls a row's reader through its pointer, and the reader fills in
 * the name. Read sets Kind once a reader has succeeded. Nothing is kept between calls.
 */
#include "ports/PortName.h"
#include "serial/PortKinds.h"

#include <cstddef>

namespace platform {
namespace {

constexpr const char* kSystemPrefix = "\\\\.\\";

// The number of "COMn" from `start` on, n from 1 to 255 without a leading
// zero; the letters in any case when `anyCase`.
std::optional<unsigned> ComNumberAt(const std::string& text, std::size_t start, bool anyCase) {
    // At least one character must follow "COM", which also makes the fixed indexes below valid:
    // "COM" alone from 0 has size 3 and is refused.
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
        // Tested after each digit, so the value never passes 255 * 10 + 9 and cannot overflow
        // however long the text is.
        if (value > kMaxComNumber)
            return std::nullopt;
    }
    return value;
}

// The scheme of "<scheme>://...", in lower case: a letter, then letters,
// digits, "+", "-" or "."; nothing when the text has none.
std::optional<std::string> SchemeOf(const std::string& text) {
    const std::size_t end = text.find("://");
    if (end == std::string::npos || end == 0)
        return std::nullopt;
    std::string scheme;
    for (std::size_t i = 0; i < end; ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        const bool letter = c >= 'a' && c <= 'z';
        if (!letter && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')))
            return std::nullopt;
        scheme += c;
    }
    return scheme;
}

// The name of the first kind that reads `text`; a name with a scheme is
// read by the kind of that scheme only.
std::optional<TPortName> Read(const std::string& text, bool typed) {
    const std::optional<std::string> scheme = SchemeOf(text);
    for (const TPortKind& kind : PortKinds()) {
        // With a scheme, rows without one or with another are passed over; without a scheme, rows
        // that have one are. The null test comes first because a string must not be compared with
        // a null pointer.
        if (scheme ? !kind.Scheme || *scheme != kind.Scheme : kind.Scheme != nullptr)
            continue;
        // A fresh name for each row, so nothing a refusing reader wrote carries over to the next.
        TPortName name;
        if (kind.Read(text, typed, name)) {
            name.Kind = &kind;
            return name;
        }
        if (scheme)
            return std::nullopt;
    }
    return std::nullopt;
}

} // namespace

bool ReadComName(const std::string& text, bool typed, TPortName& name) {
    const std::string prefix = typed ? "" : kSystemPrefix;
    if (text.compare(0, prefix.size(), prefix) != 0)
        return false;
    const std::optional<unsigned> number = ComNumberAt(text, prefix.size(), typed);
    if (!number)
        return false;
    name.Com = *number;
    name.System = kSystemPrefix + std::string("COM") + std::to_string(*number);
    return true;
}

bool ReadDevicePath(const std::string& text, bool typed, TPortName& name) {
    // A typed "COM300" has no slash and is refused here, while the driver's "\\.\COM300", which
    // ReadComName turns down, becomes a device path.
    if (text.empty() || (typed && text.find_first_of("/\\") == std::string::npos))
        return false;
    name.System = text;
    return true;
}

const char* LinkedPortNote(const std::string& linkText) {
    const TPortName name = TPortName::FromSystemName(linkText);
    return name.Kind ? name.Kind->LinkedNote : nullptr;
}

bool TPortName::IsNetwork() const {
    return Kind && Kind->Network;
}

TPortName TPortName::OfCom(unsigned n) {
    // Read back through the table so that Kind is set too. A number outside 1 to 255 is refused by
    // ReadComName and comes back as a device path with Com 0.
    return FromSystemName(kSystemPrefix + std::string("COM") + std::to_string(n));
}

TPortName TPortName::FromSystemName(const std::string& name) {
    if (std::optional<TPortName> read = Read(name, false))
        return *read;
    TPortName none;
    // Empty text also ends here. The text is kept although Kind stays null.
    none.System = name;
    return none;
}

std::optional<TPortName> TPortName::FromUserText(const std::string& text) {
    return Read(text, true);
}

} // namespace platform

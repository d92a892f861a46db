// The port map's rules that both systems share: how an entry's text reads.
#include "ports/PortMap.h"
#include "serial/PortKinds.h"

namespace platform {
namespace {

// A text as a message shows it: printable ASCII as it is, every other byte
// as \xHH, cut after a few dozen characters.
std::string Shown(std::string_view text) {
    constexpr std::size_t kShownBytes = 48;
    std::string shown;
    for (std::size_t i = 0; i < text.size() && i < kShownBytes; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f) {
            shown += char(c);
        } else {
            // The unsigned byte keeps both indexes within 0 to 15: 0x7F gives 7 and F, shown as
            // \x7F.
            constexpr const char* kHex = "0123456789ABCDEF";
            shown += std::string("\\x") + kHex[c >> 4] + kHex[c & 15];
        }
    }
    // The limit counts bytes read, not characters shown: 48 escaped bytes give 192 characters
    // before the dots.
    return text.size() > kShownBytes ? shown + "..." : shown;
}

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

} // namespace

std::string ResolvePortName(const TPortName& port) {
    TPortMapTarget target = ResolvePort(port);
    return target.Problem.empty() ? target.System : target.Entry;
}

// `problem` is written only on failure, so ResolvePort on Windows can test it afterwards to decide
// whether System must be cleared.
std::optional<TPortName> ReadPortMapText(std::string_view bytes, std::string& problem) {
    // Checked on the raw bytes, before decoding: in UTF-16 the 1024 bytes hold the mark and at
    // most 511 characters.
    if (bytes.size() > kPortMapEntryLimit) {
        problem =
            "the port map entry holds more than a port name (over " + std::to_string(kPortMapEntryLimit) + " bytes)";
        return std::nullopt;
    }
    std::string text;
    // The low byte comes first: 43 00 gives "C". Any unit beyond ASCII becomes 0x7F, which the
    // checks below refuse.
    if (bytes.starts_with("\xFF\xFE")) {
        // UTF-16 (Windows PowerShell's "echo NAME > FILE"): a name is ASCII.
        for (std::size_t i = 2; i + 1 < bytes.size(); i += 2)
            text += bytes[i + 1] == 0 && static_cast<unsigned char>(bytes[i]) < 0x80 ? bytes[i] : '\x7f';
        // Half a unit is left over; the 0x7F gets the entry refused instead of the byte being
        // dropped unnoticed.
        if (bytes.size() % 2)
            text += '\x7f';
    } else {
        text = bytes.starts_with("\xEF\xBB\xBF") ? bytes.substr(3) : bytes;
    }
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        problem = "the port map entry is empty: it wants one port name, " + PortKindWords();
        return std::nullopt;
    }
    // Trimmed before the line check, so the end of "COM3\r\n" moves from 6 to 4 and its line end
    // is no second line.
    std::size_t end = text.size();
    while (end > first && IsSpace(text[end - 1]))
        --end;
    const std::string line = text.substr(first, end - first);
    if (line.find_first_of("\r\n") != std::string::npos) {
        problem = "the port map entry holds more than one line: it wants one port name";
        return std::nullopt;
    }
    // Runs after the line check, since CR and LF are also below 0x20 and would get this message
    // instead.
    for (const char c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            problem = "the port map entry is not a port name but other data ('" + Shown(line) + "')";
            return std::nullopt;
        }
    std::optional<TPortName> name = TPortName::FromUserText(line);
    if (!name)
        problem = "the port map entry names no port ('" + Shown(line) + "'): it wants " + PortKindWords();
    return name;
}

} // namespace platform

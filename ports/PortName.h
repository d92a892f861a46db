#pragma once
// A serial port's name, read once into its kind (serial/PortKinds.h): COM
// port n, a device path, or a port of a kind with a scheme, such as one
// served over the network ("rfc2217://host:port"). The serial driver names
// COM ports as the system's open takes them ("\\.\COMn"), people type
// "COM3"; everything else takes the port as this type.
#include <optional>
#include <string>

namespace platform {

// The highest COM number a name may have.
inline constexpr unsigned kMaxComNumber = 255;

struct TPortKind;

struct TPortName {
    // The kind it was read as; nullptr for a name of no known kind (a scheme
    // that no kind has).
    const TPortKind* Kind = nullptr;
    unsigned Com = 0;   // 1 to 255 for COM port n; 0 for the other kinds
    std::string System; // what the kind's backend opens: "\\.\COMn", the path, the address

    bool IsCom() const { return Com != 0; }
    bool IsNetwork() const;
    const std::string& SystemName() const { return System; }

    static TPortName OfCom(unsigned n);
    // As the driver names a port: "\\.\COMn" is COM port n, a name with a
    // scheme is of the kind with that scheme (none when no kind has it, or
    // malformed), anything else is a device path.
    static TPortName FromSystemName(const std::string& name);
    // As a person types it: "COMn" in any case, a name with a kind's scheme,
    // or a device path (it has a slash, or on Windows a backslash); nothing
    // when it is none of them (a malformed name, or a scheme no kind has).
    static std::optional<TPortName> FromUserText(const std::string& text);
};

// What the port list says of a link in the port map whose text is a name of
// a kind served elsewhere, not a device (a network port); nullptr for any
// other link.
const char* LinkedPortNote(const std::string& linkText);

// The readers of the kinds without a scheme, for the table of kinds.
bool ReadComName(const std::string& text, bool typed, TPortName& name);
bool ReadDevicePath(const std::string& text, bool typed, TPortName& name);

} // namespace platform

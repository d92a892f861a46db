#pragma once
// A serial port's name, read once: COM port n, or a device path. The serial
// driver names COM ports as the system's open takes them ("\\.\COMn"),
// people type "COM3"; everything else takes the port as this type.
#include <optional>
#include <string>

namespace platform {

struct TPortName {
    unsigned Com = 0; // 1 to 255 for COM port n; 0 for a device path
    std::string Path; // the device path as given, when Com is 0

    bool IsCom() const { return Com != 0; }
    // What the serial services open: "\\.\COMn", or the path.
    std::string SystemName() const;

    static TPortName OfCom(unsigned n);
    // As the driver names a port: "\\.\COMn" is COM port n, anything else
    // is a device path.
    static TPortName FromSystemName(const std::string& name);
    // As a person types it: "COMn" in any case, or a device path (it has a
    // slash, or on Windows a backslash); nothing when it is neither.
    static std::optional<TPortName> FromUserText(const std::string& text);
};

} // namespace platform

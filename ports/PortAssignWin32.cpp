#include "ports/PortAssign.h"

#include <windows.h>

namespace platform {
namespace {

// The device behind the system's name COMn ("\Device\Serial0",
// "\Device\VCP0" for an FTDI adapter), or empty when nothing is there.
std::string DeviceOf(unsigned com) {
    const std::wstring name = L"COM" + std::to_wstring(com);
    wchar_t target[512];
    const DWORD length = ::QueryDosDeviceW(name.c_str(), target, DWORD(std::size(target)));
    if (length == 0)
        return {};
    std::string device;
    for (const wchar_t* c = target; *c; ++c)
        device += *c < 0x80 ? char(*c) : '?';
    return device;
}

} // namespace

// Windows gives every adapter a COM number of its own when it is first
// plugged in; there is nothing to assign.
std::vector<unsigned> AssignAdapterPorts() {
    return {};
}

// Whether a present port may be opened shows only by opening it, which would
// take it from whoever holds it: a present port counts as openable.
std::vector<TPortRow> ListPorts(const std::string&) {
    std::vector<TPortRow> rows;
    for (unsigned com = 1; com <= kLastPort; ++com) {
        TPortRow row;
        row.Com = com;
        row.Device = DeviceOf(com);
        row.Present = row.Openable = !row.Device.empty();
        if (!row.Present)
            row.Reason = "nothing connected";
        rows.push_back(std::move(row));
    }
    return rows;
}

std::string DescribePort(unsigned com, const std::string&) {
    const std::string device = DeviceOf(com);
    return device.empty() ? "nothing connected" : device;
}

} // namespace platform

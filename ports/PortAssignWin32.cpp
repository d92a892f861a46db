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

// What COMn reaches, for the list and the hints: the system's port, or
// where the port map leads it.
struct TReach {
    std::string Device;   // the system's device; the entry's port name; the entry where it leads nowhere
    bool Present = false; // a device is there, or a port of another kind that only a connection can try
    std::string Reason;   // why not present; the note of a port of another kind; why the entry leads nowhere
};

TReach Reach(unsigned com) {
    TReach reach;
    const TPortMapTarget target = ResolvePort(TPortName::OfCom(com));
    if (!target.Mapped) {
        reach.Device = DeviceOf(com);
        reach.Present = !reach.Device.empty();
        if (!reach.Present)
            reach.Reason = "nothing connected";
        return reach;
    }
    if (!target.Problem.empty()) {
        reach.Device = target.Entry;
        reach.Reason = target.Problem;
        return reach;
    }
    const TPortName name = TPortName::FromSystemName(target.System);
    if (name.IsCom()) {
        reach.Device = "COM" + std::to_string(name.Com);
        reach.Present = !DeviceOf(name.Com).empty();
        if (!reach.Present)
            reach.Reason = "nothing connected";
        return reach;
    }
    reach.Device = target.System;
    reach.Present = true;
    if (const char* note = LinkedPortNote(target.System))
        reach.Reason = note;
    return reach;
}

} // namespace

// Windows gives every adapter a COM number of its own when it is first
// plugged in; there is nothing to assign.
std::vector<unsigned> AssignAdapterPorts() {
    return {};
}

std::string PortHolder(unsigned com) {
    return DeviceOf(com);
}

// Whether a present port may be opened shows only by opening it, which would
// take it from whoever holds it: a present port counts as openable, and so
// does a port of another kind that the map leads to.
std::vector<TPortRow> ListPorts(const std::string&) {
    std::vector<TPortRow> rows;
    for (unsigned com = 1; com <= kLastPort; ++com) {
        TReach reach = Reach(com);
        TPortRow row;
        row.Com = com;
        row.Device = std::move(reach.Device);
        row.Present = row.Openable = reach.Present;
        row.Reason = std::move(reach.Reason);
        rows.push_back(std::move(row));
    }
    return rows;
}

std::string DescribePort(unsigned com, const std::string&) {
    const TReach reach = Reach(com);
    if (reach.Device.empty())
        return reach.Reason;
    return reach.Reason.empty() || LinkedPortNote(reach.Device) ? reach.Device : reach.Device + ": " + reach.Reason;
}

} // namespace platform

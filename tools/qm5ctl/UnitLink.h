#pragma once
// One connection to the unit for one run of qm5ctl: the port opened with the
// unit's line settings, the connection check, then the unit's commands, on
// the same driver and exchanges as the window.
#include <memory>
#include <string>
#include <string_view>

#include "record/RecordFormat.h"
#include "unit/UnitCommands.h"
#include "ports/PortName.h"
#include "serial/SerialIo.h"
#include "serial/SerialDrv.h"

namespace qm5ctl {

// How a reading came back, named as the record names it.
using ::ReplyStatus;
using ::StatusName;

struct Reply {
    ReplyStatus Status = ReplyStatus::Timeout;
    std::string Bytes;     // every byte the unit sent for it, a NUL too; the line end is not kept
    bool Complete = false; // the whole reply came in time (ok or garbled)
};

class UnitLink {
public:
    // `port` is "COMn" (through the port map) or a device path.
    UnitLink(const std::string& port, TBaudRate baud);
    ~UnitLink();
    UnitLink(const UnitLink&) = delete;
    UnitLink& operator=(const UnitLink&) = delete;

    // Opens the port; false when it cannot be opened, and OpenFailure() says
    // why in plain words; OpenFailureLine() also names the port and device.
    bool Open();
    std::string OpenFailure() const;
    std::string OpenFailureLine() const;
    // Closes the port; the next Open starts on a fresh driver, as every
    // connection check of the window does.
    void Close();
    // The open port's device went away (adapter pulled, far end closed).
    bool Gone();
    // The device the port name opens now (a COM name through the port map;
    // the name as given where the system opens COM names itself).
    std::string Device() const;
    const platform::TPortName& Name() const { return name_; }

    // "?" must give OK, "U?" QM5 and "V?" four characters, which come back
    // in `versionText`. On failure `failure` says which step failed.
    bool Check(std::string& versionText, std::string& failure);

    // One query; the status tells a silent unit from a garbled reply.
    Reply Query(TUnitCommandId command);
    // A setting command (`argument` after its text: the frequency code);
    // true when the unit acknowledged it.
    bool Command(TUnitCommandId command, std::string_view argument = {});

private:
    std::string given_; // as the user gave it
    platform::TPortName name_;
    TBaudRate baud_;
    std::unique_ptr<TSerialPortDriver> driver_;
    platform::TOpenError openFailure_; // of the last Open that failed
    std::string settingsFailure_;      // why its line settings failed, where the port knows
};

} // namespace qm5ctl

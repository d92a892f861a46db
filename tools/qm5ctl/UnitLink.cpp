#include "UnitLink.h"
#include "Options.h"
#include "ReplyFormat.h"

#include "unit/UnitExchange.h"
#include "ports/PortAssign.h"
#include "ports/PortMap.h"

#include <algorithm>

namespace qm5ctl {
namespace {

// What is kept of a reply that did not come whole.
constexpr std::uint32_t MaxPartial = 64;

// A command's text in quotes, for messages.
std::string Quoted(TUnitCommandId command) {
    return std::string("\"") + UnitCommand(command).Text + "\"";
}
} // namespace

UnitLink::UnitLink(const std::string& port, TBaudRate baud)
    : given_(port), name_(platform::TPortName::FromUserText(port).value_or(platform::TPortName::FromSystemName(port))), baud_(baud),
      driver_(std::make_unique<TSerialPortDriver>(nullptr)) {
    driver_->SetPortName(name_.SystemName());
    driver_->SetBaudRate(baud);
}

void UnitLink::Close() {
    driver_->Disconnect();
    driver_ = std::make_unique<TSerialPortDriver>(nullptr);
    driver_->SetPortName(name_.SystemName());
    driver_->SetBaudRate(baud_);
}

bool UnitLink::Gone() {
    // The driver reports no room at all for output only when the device no
    // longer answers the queue query; an open, live port always has some.
    return driver_->Connected() && driver_->OutFreeSpace() == 0;
}

UnitLink::~UnitLink() {
    driver_->Disconnect();
}

bool UnitLink::Open() {
    // An adapter plugged in since the last look gets its COM number first.
    if (name_.IsCom())
        platform::AssignAdapterPorts();
    if (driver_->Connect())
        return true;
    openFailure_ = driver_->OpenError();
    settingsFailure_ = driver_->SettingsFailure();
    return false;
}

std::string UnitLink::OpenFailure() const {
    return platform::OpenFailureReason(openFailure_, settingsFailure_);
}

std::string UnitLink::OpenFailureLine() const {
    return platform::OpenFailureLine(given_, name_, openFailure_, settingsFailure_);
}

std::string UnitLink::Device() const {
    return platform::PortDevice(given_, name_);
}

bool UnitLink::Check(std::string& versionText, std::string& failure) {
    driver_->FlushBuffers(true, true);
    if (!Command(ucPresence)) {
        failure = std::string("no QM5 unit answers (no ") + UnitCommand(ucPresence).Acknowledgement + " to " +
                  Quoted(ucPresence) + ")";
        return false;
    }
    Reply identity = Query(ucIdentity);
    if (identity.Status != ReplyStatus::Ok || identity.Bytes != kUnitIdentity) {
        failure = identity.Status == ReplyStatus::Timeout
                      ? "the unit does not tell its identity (no reply to " + Quoted(ucIdentity) + ")"
                      : std::string("the unit is no ") + kUnitIdentity + " (it calls itself \"" +
                            EscapeBytes(identity.Bytes) + "\")";
        return false;
    }
    Reply version = Query(ucVersion);
    if (!version.Complete) {
        failure = "the unit does not send its version text (no reply to " + Quoted(ucVersion) + ")";
        return false;
    }
    versionText = version.Bytes;
    return true;
}

Reply UnitLink::Query(TUnitCommandId command) {
    Reply result;
    if (QueryUnit(driver_.get(), UnitCommand(command), result.Bytes)) {
        result.Complete = true;
        result.Status = AllPrintable(result.Bytes) ? ReplyStatus::Ok : ReplyStatus::Garbled;
        return result;
    }
    // Part of a reply may be waiting: keep it for the record, so a slow or
    // broken unit can be told from a silent one.
    std::uint32_t queued = driver_->Connected() ? driver_->CountRX() : 0;
    if (queued > 0 && queued != 0xFFFF) {
        std::string partial(std::min(queued, MaxPartial), '\0');
        std::uint32_t got = driver_->ReadData_inTime(partial.data(), std::uint32_t(partial.size()), 0);
        result.Bytes.assign(partial.data(), got);
        result.Status = ReplyStatus::Garbled;
    }
    return result;
}

bool UnitLink::Command(TUnitCommandId command, std::string_view argument) {
    return CommandUnit(driver_.get(), UnitCommand(command), argument);
}

} // namespace qm5ctl

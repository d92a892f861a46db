// Why a port does not open, in words: the kinds every system words alike,
// and each system's own words (its serial file's) for the rest.
#include "serial/SerialIo.h"
#include "serial/rfc2217/Rfc2217Port.h"

namespace platform {

std::string OpenFailureText(const TOpenError& error) {
    switch (error.Kind) {
    case TOpenFailure::None:
        return "";
    case TOpenFailure::Missing:
    case TOpenFailure::NotPermitted:
    case TOpenFailure::Held:
    case TOpenFailure::Gone:
        return LocalOpenFailureText(error);
    case TOpenFailure::NotSerial:
        return "not a serial device";
    case TOpenFailure::Unreachable:
    case TOpenFailure::NotRfc2217:
    case TOpenFailure::ServerClosed:
        return NetworkOpenFailureText(error);
    case TOpenFailure::BadMapEntry:
        return error.SystemText; // the port map's words, which name the entry's fault
    case TOpenFailure::Other:
        break;
    }
    return error.SystemText.empty() ? "cannot be opened" : error.SystemText;
}

} // namespace platform

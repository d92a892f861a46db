// Why a COM port does not open, on Windows: the system's error codes of
// CreateFileW and the checks right after it sorted for the user, and the
// words for each.
#include "serial/win32/SerialPortWin32.h"
#include "platform/Utf16Win32.h"

namespace platform {

TOpenError OpenErrorOf(DWORD error, const std::string& device) {
    TOpenError result;
    result.Device = device;
    result.SystemText = error ? SystemMessage(error) : std::string();
    switch (error) {
    case ERROR_SUCCESS:
        result.Kind = TOpenFailure::None;
        break;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
        result.Kind = TOpenFailure::Missing;
        break;
    // A COM port opens for one program at a time: the others are denied.
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
        result.Kind = TOpenFailure::Held;
        break;
    case ERROR_PRIVILEGE_NOT_HELD:
        result.Kind = TOpenFailure::NotPermitted;
        break;
    case ERROR_INVALID_FUNCTION:
        result.Kind = TOpenFailure::NotSerial;
        break;
    case ERROR_GEN_FAILURE:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_DEVICE_REMOVED:
    case ERROR_NOT_READY:
        result.Kind = TOpenFailure::Gone;
        break;
    default:
        result.Kind = TOpenFailure::Other;
        break;
    }
    return result;
}

std::string LocalOpenFailureText(const TOpenError& error) {
    switch (error.Kind) {
    case TOpenFailure::NotPermitted:
        return "permission denied";
    case TOpenFailure::Held:
        return "held by another program (a running QM5 Demo, qm5ctl or serial terminal?); close it and try again";
    case TOpenFailure::Gone:
        return "no device answers there (adapter unplugged?)";
    default: // Missing
        return "no such port on this machine (adapter unplugged? Device Manager shows the COM numbers under "
               "\"Ports (COM & LPT)\")";
    }
}

} // namespace platform

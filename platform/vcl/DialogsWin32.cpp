// The message box on Win32: MessageBoxW without owner window, modal to the
// program's windows (task-modal). A form it blocks keeps it in front of
// itself, whatever raises the form (FormsWin32).
#include "platform/vcl/Dialogs.h"
#include "platform/vcl/Win32Handles.h"

namespace vcl {
namespace {
TMessageBoxHandler& Installed() {
    static TMessageBoxHandler handler;
    return handler;
}
} // namespace

int ShowMessageBox(const String& text, const String& caption, unsigned flags) {
    if (TMessageBoxHandler handler = Installed())
        return handler(text, caption, flags);
    return ::MessageBoxW(nullptr, win32::ToUtf16(text).c_str(), win32::ToUtf16(caption).c_str(),
                         flags | MB_TASKMODAL | MB_SETFOREGROUND);
}

TMessageBoxHandler SetMessageBoxHandler(TMessageBoxHandler handler) {
    TMessageBoxHandler previous = std::move(Installed());
    Installed() = std::move(handler);
    return previous;
}

} // namespace vcl

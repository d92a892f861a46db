// The message box on Win32: MessageBoxW without owner window, modal to the
// program's windows (task-modal). A form it blocks keeps it in front of
// itself, whatever raises the form (FormsWin32).
#include "platform/vcl/Dialogs.h"
#include "platform/vcl/Forms.h"
#include "platform/vcl/Win32Handles.h"

#include <commdlg.h>

#include <algorithm>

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

bool ShowSaveFileBox(TForm* owner, const String& title, const TFileFilters& filters, String& fileName) {
    // Pairs of description and patterns, each ending in a null, the list in
    // a second one.
    std::wstring kinds;
    for (const auto& [description, patterns] : filters)
        kinds += win32::ToUtf16(description) + L'\0' + win32::ToUtf16(patterns) + L'\0';
    kinds += L'\0';
    // The extension the first kind's first pattern names ("*.svg": "svg"),
    // added to a name typed without one.
    std::wstring extension;
    if (!filters.empty()) {
        const String& first = filters.front().second;
        const auto dot = first.find('.');
        if (dot != String::npos)
            extension = win32::ToUtf16(first.substr(dot + 1, first.find(';') - dot - 1));
    }
    std::wstring name = win32::ToUtf16(fileName);
    name.resize(std::max<std::size_t>(name.size() + 1, 32768), L'\0');
    const std::wstring caption = win32::ToUtf16(title);
    OPENFILENAMEW box{};
    box.lStructSize = sizeof(box);
    box.hwndOwner = win32::WindowOf(owner);
    box.lpstrFilter = filters.empty() ? nullptr : kinds.c_str();
    box.nFilterIndex = 1;
    box.lpstrFile = name.data();
    box.nMaxFile = DWORD(name.size());
    box.lpstrTitle = caption.c_str();
    box.lpstrDefExt = extension.empty() || extension.find(L'*') != std::wstring::npos ? nullptr : extension.c_str();
    box.Flags = OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR | OFN_HIDEREADONLY;
    if (!::GetSaveFileNameW(&box))
        return false;
    fileName = win32::ToUtf8(name.c_str());
    return true;
}

TMessageBoxHandler SetMessageBoxHandler(TMessageBoxHandler handler) {
    TMessageBoxHandler previous = std::move(Installed());
    Installed() = std::move(handler);
    return previous;
}

} // namespace vcl

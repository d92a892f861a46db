// What every toolkit's boxes share: the handler that tests put in place of
// the save box.
#include "platform/vcl/Dialogs.h"

namespace vcl {

// The toolkit's save box (DialogsQt.cpp, DialogsWin32.cpp).
bool ShowSaveFileBox(TForm* owner, const String& title, const TFileFilters& filters, String& fileName);

namespace {
TSaveFileHandler& InstalledSaveFile() {
    static TSaveFileHandler handler;
    return handler;
}
} // namespace

bool PromptForSaveFile(TForm* owner, const String& title, const TFileFilters& filters, String& fileName) {
    if (TSaveFileHandler handler = InstalledSaveFile())
        return handler(owner, title, filters, fileName);
    return ShowSaveFileBox(owner, title, filters, fileName);
}

TSaveFileHandler SetSaveFileHandler(TSaveFileHandler handler) {
    TSaveFileHandler previous = std::move(InstalledSaveFile());
    InstalledSaveFile() = std::move(handler);
    return previous;
}

} // namespace vcl

#pragma once
// The modal message box.
#include <functional>
#include <utility>
#include <vector>

#include "platform/vcl/SysUtils.h"

namespace vcl {

// The box's buttons and icon, with the values of the system's message box
// flags. Named apart from those (MB_OK, IDOK, MessageBox), which <windows.h>
// defines as macros.
enum TMessageBoxFlags : unsigned {
    mbOK = 0x00000000u,
    mbIconError = 0x00000010u,
    mbIconWarning = 0x00000030u,
    mbIconInformation = 0x00000040u,
};

// The button that closed a box.
enum TModalResult : int { mrOk = 1 };

// Shows a modal message box without owner window and returns when the user
// has dismissed it; the result is the button pressed (mrOk). Works also
// before the application has been initialised; without a display the text
// goes to standard error as "caption: text".
int ShowMessageBox(const String& text, const String& caption, unsigned flags);

using TMessageBoxHandler = std::function<int(const String& text, const String& caption, unsigned flags)>;

// Puts `handler` in place of the real box (an empty one restores it) and
// returns the handler that was in place. Tests use it so that nothing waits
// for a user.
TMessageBoxHandler SetMessageBoxHandler(TMessageBoxHandler handler);

class TForm;

// The kinds of file a file box offers: a description and its patterns,
// separated by ';' ({"SVG (*.svg)", "*.svg"}).
using TFileFilters = std::vector<std::pair<String, String>>;

// Asks the user for the name of a file to save, in a modal box over `owner`
// (may be null) that starts at `fileName` and offers `filters`. True with
// the chosen name in `fileName`; false, `fileName` unchanged, when the user
// cancelled.
bool PromptForSaveFile(TForm* owner, const String& title, const TFileFilters& filters, String& fileName);

using TSaveFileHandler =
    std::function<bool(TForm* owner, const String& title, const TFileFilters& filters, String& fileName)>;

// Puts `handler` in place of the real save box (an empty one restores it)
// and returns the handler that was in place; for tests, as
// SetMessageBoxHandler.
TSaveFileHandler SetSaveFileHandler(TSaveFileHandler handler);

} // namespace vcl

#pragma once
// The modal message box.
#include <functional>

#include "platform/vcl/SysUtils.h"

namespace vcl {

// Buttons.
inline constexpr unsigned MB_OK = 0x00000000u;
// Icons.
inline constexpr unsigned MB_ICONERROR = 0x00000010u;
inline constexpr unsigned MB_ICONWARNING = 0x00000030u;
inline constexpr unsigned MB_ICONINFORMATION = 0x00000040u;

// Results.
inline constexpr int IDOK = 1;

// Shows a modal message box without owner window and returns when the user
// has dismissed it; the result is the button pressed (IDOK). Works also
// before the application has been initialised; without a display the text
// goes to standard error as "caption: text".
int MessageBox(const String& text, const String& caption, unsigned flags);

using TMessageBoxHandler = std::function<int(const String& text, const String& caption, unsigned flags)>;

// Puts `handler` in place of the real box (an empty one restores it) and
// returns the handler that was in place. Tests use it so that nothing waits
// for a user.
TMessageBoxHandler SetMessageBoxHandler(TMessageBoxHandler handler);

} // namespace vcl

#pragma once
// The window class of the running program's application window. The
// installer reads it from here to tell QM5 Demo's window from another
// program's window of the same title.

namespace platform {

constexpr wchar_t kApplicationWindowClass[] = L"QM5DemoApplication";

} // namespace platform

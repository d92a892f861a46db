// The standard controls on Win32: BUTTON, EDIT, COMBOBOX and STATIC windows.
#include "platform/vcl/StdCtrls.h"
#include "platform/vcl/Win32Handles.h"

#include <commctrl.h>

#include <algorithm>
#include <functional>

namespace vcl {
namespace {

using win32::ToUtf16;
using win32::ToUtf8;
using win32::WindowText;

HWND Wnd(const TControl* c) {
    return win32::WindowOf(c);
}

void SetText(HWND wnd, const String& text) {
    ::SetWindowTextW(wnd, ToUtf16(text).c_str());
}

LONG_PTR Style(HWND wnd) {
    return ::GetWindowLongPtrW(wnd, GWL_STYLE);
}

String ItemText(HWND box, int index) {
    const LRESULT length = ::SendMessageW(box, CB_GETLBTEXTLEN, WPARAM(index), 0);
    if (length == CB_ERR)
        return {};
    std::wstring w(std::size_t(length) + 1, L'\0');
    const LRESULT got = ::SendMessageW(box, CB_GETLBTEXT, WPARAM(index), reinterpret_cast<LPARAM>(w.data()));
    w.resize(got == CB_ERR ? 0 : std::size_t(got));
    return ToUtf8(w);
}

// The item with exactly this text (CB_FINDSTRINGEXACT ignores case), or -1.
int FindExact(HWND box, const String& text) {
    const int count = int(::SendMessageW(box, CB_GETCOUNT, 0, 0));
    for (int i = 0; i < count; ++i)
        if (ItemText(box, i) == text)
            return i;
    return -1;
}

bool Editable(HWND box) {
    return (Style(box) & 0x3) != CBS_DROPDOWNLIST;
}

bool ReturnKey(const MSG* key) {
    return key && ((key->message == WM_KEYDOWN && key->wParam == VK_RETURN) ||
                   (key->message == WM_CHAR && key->wParam == L'\r'));
}

// Enter on a focused button clicks it, as Space does. The dialog navigation
// would turn Enter into the form's default command, which it has none of:
// the button asks for the key itself.
LRESULT CALLBACK ButtonKeys(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT_PTR id, DWORD_PTR) {
    switch (msg) {
    case WM_GETDLGCODE: {
        const LRESULT code = ::DefSubclassProc(wnd, msg, wParam, lParam);
        return ReturnKey(reinterpret_cast<const MSG*>(lParam)) ? code | DLGC_WANTMESSAGE : code;
    }
    case WM_KEYDOWN:
        if (wParam != VK_RETURN)
            break;
        // One click a press: a held key repeats, and would start and stop
        // measuring over and over.
        if (!(lParam & (1 << 30)))
            if (TControl* button = win32::ControlOf(wnd); button && button->Handle()->Command) {
                std::function<void(UINT)> command = button->Handle()->Command;
                command(BN_CLICKED);
            }
        return 0;
    case WM_CHAR:
        if (wParam == L'\r')
            return 0;
        break;
    case WM_NCDESTROY:
        ::RemoveWindowSubclass(wnd, ButtonKeys, id);
        break;
    default:
        break;
    }
    return ::DefSubclassProc(wnd, msg, wParam, lParam);
}

} // namespace

// ---- TButton ----

TButton::TButton(TComponent* owner)
    : TWinControl(owner, win32::MakeHandle(L"BUTTON", BS_PUSHBUTTON | WS_TABSTOP)), Caption([this] { return FCaption; },
                                                                                            [this](const String& v) {
                                                                                                FCaption = v;
                                                                                                SetText(Wnd(this), v);
                                                                                            }) {
    Handle()->Command = [this](UINT code) {
        if (code == BN_CLICKED)
            Fire(OnClick);
    };
    ::SetWindowSubclass(Wnd(this), ButtonKeys, 2, 0);
}

// ---- TEdit ----

TEdit::TEdit(TComponent* owner)
    : TWinControl(owner, win32::MakeHandle(L"EDIT", ES_AUTOHSCROLL | WS_TABSTOP, WS_EX_CLIENTEDGE)),
      Text([this] { return WindowText(Wnd(this)); },
           [this](const String& v) {
               // The same text again would only cost a repaint (five times a
               // second for a reading that did not change). The text last set
               // stands for the window's until anything changes it (typing,
               // another program), so that it is not read back each time:
               // under Wine every message to the field costs server trips.
               TControlHandle& h = *Handle();
               if (h.TextKnown ? h.KnownText == v : WindowText(Wnd(this)) == v) {
                   h.KnownText = v;
                   h.TextKnown = true;
                   return;
               }
               h.TextKnown = ::SetWindowTextW(Wnd(this), ToUtf16(v).c_str()) != FALSE;
               h.KnownText = v;
           }),
      ReadOnly([this] { return (Style(Wnd(this)) & ES_READONLY) != 0; },
               [this](const bool& v) { ::SendMessageW(Wnd(this), EM_SETREADONLY, v ? TRUE : FALSE, 0); }),
      AutoSelect([this] { return !Handle()->NoAutoSelect; }, [this](const bool& v) { Handle()->NoAutoSelect = !v; }) {}

// ---- TStrings ----

TStrings::TStrings(TComboBox* owner)
    : Count([this] { return int(::SendMessageW(Wnd(FOwner), CB_GETCOUNT, 0, 0)); }), FOwner(owner) {}

int TStrings::Add(const String& item) {
    // Adding leaves the selection and the text as they are.
    const LRESULT at = ::SendMessageW(Wnd(FOwner), CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(ToUtf16(item).c_str()));
    return at < 0 ? -1 : int(at);
}

void TStrings::Clear() {
    ::SendMessageW(Wnd(FOwner), CB_RESETCONTENT, 0, 0);
    FOwner->Handle()->ItemHints.clear();
}

String TStrings::operator[](int index) const {
    return index >= 0 && index < Count ? ItemText(Wnd(FOwner), index) : String();
}

// ---- TComboBox ----

namespace {
constexpr int kListHeight = 240; // the drop-down list, at 96 dpi
}

TComboBox::TComboBox(TComponent* owner)
    : TWinControl(owner, win32::MakeHandle(L"COMBOBOX", CBS_DROPDOWN | CBS_AUTOHSCROLL | WS_VSCROLL | WS_TABSTOP)),
      Style([this] { return Editable(Wnd(this)) ? csDropDown : csDropDownList; },
            [this](const TComboBoxStyle& v) {
                if (v == Style.Get())
                    return;
                // The style of a combo box is fixed when its window is made:
                // make a new one in its place, with the items and the choice.
                HWND old = Wnd(this);
                std::vector<String> items;
                for (int i = 0; i < Items->Count; ++i)
                    items.push_back((*Items)[i]);
                const int index = int(::SendMessageW(old, CB_GETCURSEL, 0, 0));
                const DWORD style = DWORD(::GetWindowLongPtrW(old, GWL_STYLE)) & ~DWORD(0x3);
                HWND wnd = ::CreateWindowExW(DWORD(::GetWindowLongPtrW(old, GWL_EXSTYLE)), L"COMBOBOX", L"",
                                             style | (v == csDropDownList ? CBS_DROPDOWNLIST : CBS_DROPDOWN), 0, 0, 0,
                                             0, ::GetParent(old), nullptr, ::GetModuleHandleW(nullptr), nullptr);
                ::SetWindowPos(wnd, old, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
                ::SendMessageW(wnd, WM_SETFONT, ::SendMessageW(old, WM_GETFONT, 0, 0), FALSE);
                if (ATOM name = ATOM(reinterpret_cast<UINT_PTR>(::RemovePropW(old, win32::kControlName))))
                    ::SetPropW(wnd, win32::kControlName, reinterpret_cast<HANDLE>(UINT_PTR(name)));
                ::DestroyWindow(old);
                Handle()->Wnd = wnd;
                win32::AttachControl(this, wnd);
                for (const String& item : items)
                    Items->Add(item);
                ::SendMessageW(wnd, CB_SETCURSEL, WPARAM(index), 0);
                SetBounds(GetLeft(), GetTop(), GetWidth(), GetHeight());
            }),
      Items(new TStrings(this)),
      // The item the system's list has selected, whatever text is in the
      // field: typing in it clears the selection, or with the list open
      // selects the item the text begins with.
      ItemIndex([this] { return int(::SendMessageW(Wnd(this), CB_GETCURSEL, 0, 0)); },
                [this](const int& v) {
                    HWND box = Wnd(this);
                    const int count = int(::SendMessageW(box, CB_GETCOUNT, 0, 0));
                    ::SendMessageW(box, CB_SETCURSEL, WPARAM(v >= 0 && v < count ? v : -1), 0);
                    if (!(v >= 0 && v < count) && Editable(box))
                        ::SetWindowTextW(box, L"");
                }),
      Text([this] { return WindowText(Wnd(this)); },
           [this](const String& v) {
               HWND box = Wnd(this);
               if (Editable(box))
                   SetText(box, v);
               else
                   ::SendMessageW(box, CB_SETCURSEL, WPARAM(FindExact(box, v)), 0);
           }) {
    Handle()->ListHeight = kListHeight;
    Handle()->Command = [this](UINT code) {
        if (code == CBN_DROPDOWN)
            Fire(OnDropDown);
    };
}

TComboBox::~TComboBox() {
    delete Items;
}

// Kept for the program; the system's list shows no tooltips of its items
// (its COM names are the ones Device Manager shows).
void TComboBox::SetItemHint(int index, const String& hint) {
    if (index < 0 || index >= Items->Count)
        return;
    auto& hints = Handle()->ItemHints;
    if (hints.size() <= std::size_t(index))
        hints.resize(std::size_t(index) + 1);
    hints[std::size_t(index)] = hint;
}

String TComboBox::ItemHint(int index) const {
    const auto& hints = Handle()->ItemHints;
    return index >= 0 && std::size_t(index) < hints.size() ? hints[std::size_t(index)] : String();
}

// ---- TCheckBox ----

TCheckBox::TCheckBox(TComponent* owner)
    : TWinControl(owner, win32::MakeHandle(L"BUTTON", BS_AUTOCHECKBOX | WS_TABSTOP)),
      Caption([this] { return FCaption; },
              [this](const String& v) {
                  FCaption = v;
                  SetText(Wnd(this), v);
                  FitCaption();
              }),
      Checked([this] { return ::SendMessageW(Wnd(this), BM_GETCHECK, 0, 0) == BST_CHECKED; },
              [this](const bool& v) { ::SendMessageW(Wnd(this), BM_SETCHECK, v ? BST_CHECKED : BST_UNCHECKED, 0); }) {
    FDesignWidth = GetWidth();
    // At another DPI the caption needs another width.
    std::function<void()> rescale = Handle()->Rescale;
    Handle()->Rescale = [this, rescale] {
        rescale();
        FitCaption();
    };
}

void TCheckBox::SetBounds(int left, int top, int width, int height) {
    FDesignWidth = width;
    TWinControl::SetBounds(left, top, width, height);
    FitCaption();
}

void TCheckBox::FitCaption() {
    HWND wnd = Wnd(this);
    const std::wstring text = ToUtf16(WindowText(wnd));
    HDC dc = ::GetDC(wnd);
    HGDIOBJ old = ::SelectObject(dc, reinterpret_cast<HGDIOBJ>(::SendMessageW(wnd, WM_GETFONT, 0, 0)));
    SIZE size{};
    ::GetTextExtentPoint32W(dc, text.c_str(), int(text.size()), &size);
    ::SelectObject(dc, old);
    ::ReleaseDC(wnd, dc);
    // The box, the gap after it and the caption.
    const int box = ::GetSystemMetricsForDpi(SM_CXMENUCHECK, UINT(win32::DpiOf(wnd)));
    const int needed = win32::Unscale(wnd, box + size.cx) + 8;
    const int width = std::max(FDesignWidth, needed);
    Handle()->Width = width;
    ::MoveWindow(wnd, win32::Scale(wnd, GetLeft()), win32::Scale(wnd, GetTop()), win32::Scale(wnd, width),
                 win32::Scale(wnd, GetHeight()), TRUE);
}

// ---- TGroupBox ----

TGroupBox::TGroupBox(TComponent* owner)
    // A container: Tab and the arrow keys go through its controls.
    : TWinControl(owner, win32::MakeHandle(L"BUTTON", BS_GROUPBOX, WS_EX_CONTROLPARENT)),
      Caption([this] { return FCaption; },
              [this](const String& v) {
                  FCaption = v;
                  SetText(Wnd(this), v);
              }) {}

// ---- TLabel ----

// One line, as a label's caption is: SS_LEFT would wrap a caption that the
// rounding of a scaled display makes a pixel wider than the label (最大値
// at 150 %) and hide its last character on a second line.
TLabel::TLabel(TComponent* owner)
    : TControl(owner, win32::MakeHandle(L"STATIC", SS_LEFTNOWORDWRAP | SS_NOPREFIX)),
      Caption([this] { return FCaption; },
              [this](const String& v) {
                  FCaption = v;
                  SetText(Wnd(this), v);
              }),
      FocusControl([this] { return FFocusControl; }, [this](TWinControl* const& v) { FFocusControl = v; }) {}

} // namespace vcl

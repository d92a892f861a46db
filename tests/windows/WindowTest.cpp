// The window as Windows users know it, on the Win32 controls in this
// process: a message box stays in front of the form it blocks, Enter clicks
// a focused button, the focus comes back on re-activation, the combo box's
// position is the system's selection, a field shows the text the program
// sets again after anything else changed it, fonts ask for the Japanese
// character set, and a change of monitor DPI lays the design out anew. Then the real
// program: it ignores --help and --ports and is per-monitor DPI aware.
#include <gtest/gtest.h>

#include "PaintScene.h"
#include "Toolkit.h"
#include "WindowDriver.h"
#include "app/Demo_Main.h"
#include "platform/vcl/Dialogs.h"
#include "platform/vcl/ExtCtrls.h"
#include "platform/vcl/StdCtrls.h"
#include "platform/vcl/Win32Handles.h"

#include <commctrl.h>

#include <cwchar>
#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

namespace {

using vcl::win32::WindowOf;

void Pump() {
    vcl::Application->ProcessMessages();
}

// Position in the z-order of the top-level windows, 0 at the top.
int ZIndex(HWND wnd) {
    int i = 0;
    for (HWND w = ::GetTopWindow(nullptr); w; w = ::GetWindow(w, GW_HWNDNEXT), ++i)
        if (w == wnd)
            return i;
    return -1;
}

// The message box of this thread that shows, if any.
HWND BoxUp() {
    HWND found = nullptr;
    ::EnumThreadWindows(
        ::GetCurrentThreadId(),
        [](HWND wnd, LPARAM p) -> BOOL {
            if (::IsWindowVisible(wnd) && drive::ClassOf(wnd) == "#32770") {
                *reinterpret_cast<HWND*>(p) = wnd;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}

// Shows the program's error box and runs `step` from inside its modal loop,
// tick by tick once the box shows, until `step` returns true; then the box
// is dismissed. A step that never says so ends after about a minute.
std::function<bool(HWND)>* boxStep = nullptr;
int boxTicks = 0;

bool boxDone = false;

void CALLBACK BoxTick(HWND, UINT, UINT_PTR, DWORD) {
    HWND box = BoxUp();
    if (boxDone || !box)
        return;
    if (++boxTicks > 6000) {
        ADD_FAILURE() << "the box never came to an end";
        boxDone = true;
    } else {
        boxDone = (*boxStep)(box);
    }
    if (boxDone)
        ::PostMessageW(box, WM_COMMAND, IDOK, 0);
}

void WhileABoxIsUp(std::function<bool(HWND)> step) {
    boxStep = &step;
    boxTicks = 0;
    boxDone = false;
    const UINT_PTR timer = ::SetTimer(nullptr, 0, 10, BoxTick);
    vcl::ShowMessageBox("QM5 ユニットが確認できません", "QM5 Demo", vcl::mbIconError | vcl::mbOK);
    ::KillTimer(nullptr, timer);
    boxStep = nullptr;
    Pump();
}

class Window : public ::testing::Test {
protected:
    void SetUp() override {
        vcl::Application->Initialize();
        form = std::make_unique<vcl::TForm>(nullptr);
        form->Caption = "QM5 Demo";
        form->BorderStyle = vcl::bsDialog;
        form->ClientWidth = 300;
        form->ClientHeight = 200;
        form->Font->Name = "ＭＳ Ｐゴシック";
        form->Font->Height = 12;
        edit1 = Place(new vcl::TEdit(form.get()), form.get(), 10, 10, 100, 20);
        edit2 = Place(new vcl::TEdit(form.get()), form.get(), 10, 40, 100, 20);
        button = Place(new vcl::TButton(form.get()), form.get(), 10, 70, 75, 25);
        button->TabStop = false;
        button->OnClick = [this](vcl::TObject*) { ++clicks; };
        group = Place(new vcl::TGroupBox(form.get()), form.get(), 120, 10, 150, 80);
        grouped = Place(new vcl::TButton(form.get()), group, 20, 30, 75, 25);
        grouped->OnClick = [this](vcl::TObject*) { ++clicks; };
        form->Show();
        Activate(WindowOf(form.get()));
    }
    void TearDown() override {
        form.reset();
        Pump();
    }

    template <class C> C* Place(C* control, vcl::TWinControl* parent, int left, int top, int width, int height) {
        control->Parent = parent;
        control->SetBounds(left, top, width, height);
        return control;
    }
    static void Activate(HWND wnd) {
        ::SetForegroundWindow(wnd);
        Pump();
    }
    // Another program's window over the form.
    HWND OtherWindow() {
        other.reset(::CreateWindowExW(0, L"STATIC", L"other", WS_POPUP | WS_VISIBLE, 0, 0, 640, 480, nullptr, nullptr,
                                      ::GetModuleHandleW(nullptr), nullptr));
        Pump();
        return other.get();
    }

    struct WindowDeleter {
        void operator()(HWND wnd) const { ::DestroyWindow(wnd); }
    };
    std::unique_ptr<vcl::TForm> form;
    std::unique_ptr<std::remove_pointer_t<HWND>, WindowDeleter> other;
    vcl::TEdit* edit1 = nullptr;
    vcl::TEdit* edit2 = nullptr;
    vcl::TButton* button = nullptr;
    vcl::TGroupBox* group = nullptr;
    vcl::TButton* grouped = nullptr;
    int clicks = 0;
};

// ---- the error box ----

TEST_F(Window, AnErrorBoxStaysInFrontOfTheFormWhateverRaisesIt) {
    const struct {
        const char* raiser;
        std::function<void(vcl::TForm&)> raise;
        // Whether it brings the form forward under Wine, where activation
        // alone raises no window (on Windows it does).
        bool raises;
    } cases[] = {
        {"SetWindowPos to the top",
         [](vcl::TForm& f) {
             ::SetWindowPos(WindowOf(&f), HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
         },
         true},
        {"BringWindowToTop", [](vcl::TForm& f) { ::BringWindowToTop(WindowOf(&f)); }, true},
        {"the taskbar button (SetForegroundWindow)", [](vcl::TForm& f) { ::SetForegroundWindow(WindowOf(&f)); }, false},
        {"a second copy (ShowNormalAndActivate)", [](vcl::TForm& f) { f.ShowNormalAndActivate(); }, false},
        {"restored after minimising",
         [](vcl::TForm& f) {
             ::ShowWindow(WindowOf(&f), SW_MINIMIZE);
             ::ShowWindow(WindowOf(&f), SW_RESTORE);
         },
         true},
    };
    HWND wnd = WindowOf(form.get());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raiser);
        HWND over = OtherWindow();
        int ticks = 0;
        int box = -1, raised = -1, below = -1;
        HWND foreground = nullptr, boxWnd = nullptr;
        WhileABoxIsUp([&](HWND b) {
            boxWnd = b;
            if (ticks++ == 0) {
                // Another window comes over both, then the form is raised.
                ::SetWindowPos(over, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
                EXPECT_LT(ZIndex(over), ZIndex(b));
                c.raise(*form);
                box = ZIndex(b);
                raised = ZIndex(wnd);
                below = ZIndex(over);
                return false;
            }
            // The activation the raise posted has been handled.
            foreground = ::GetForegroundWindow();
            return true;
        });
        EXPECT_LT(box, raised) << "the box is in front of the form";
        if (c.raises) {
            EXPECT_LT(raised, below) << "the form came forward";
        }
        EXPECT_EQ(foreground, boxWnd) << "the keys go to the box";
        other.reset();
        Activate(wnd);
    }
}

// ---- keys ----

// A key pressed on the keyboard, as the system delivers it to the focus.
void Press(WORD key, bool held = false) {
    INPUT in[3] = {};
    for (INPUT& i : in) {
        i.type = INPUT_KEYBOARD;
        i.ki.wVk = key;
    }
    in[2].ki.dwFlags = KEYEVENTF_KEYUP;
    if (held)
        ::SendInput(3, in, sizeof(INPUT)); // down, repeated, up
    else
        ::SendInput(2, in + 1, sizeof(INPUT));
    Pump();
}

TEST_F(Window, EnterOnAFocusedButtonClicksIt) {
    const struct {
        const char* focus;
        std::function<vcl::TWinControl*()> control;
        bool held;
        int clicks;
    } cases[] = {
        {"a button", [this] { return button; }, false, 1},
        {"a button in a group box", [this] { return grouped; }, false, 1},
        {"a button, the key held", [this] { return button; }, true, 1},
        {"an edit", [this] { return edit2; }, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.focus);
        clicks = 0;
        ::SetFocus(WindowOf(c.control()));
        ASSERT_EQ(::GetFocus(), WindowOf(c.control()));
        Press(VK_RETURN, c.held);
        EXPECT_EQ(clicks, c.clicks);
        EXPECT_EQ(::GetFocus(), WindowOf(c.control()));
    }
    // Space clicks as before.
    clicks = 0;
    ::SetFocus(WindowOf(button));
    Press(VK_SPACE);
    EXPECT_EQ(clicks, 1);
}

TEST_F(Window, FocusReturnsToTheControlThatHadItWhenTheFormIsActivatedAgain) {
    HWND wnd = WindowOf(form.get());
    auto toAnotherWindow = [&] {
        Activate(OtherWindow());
        EXPECT_EQ(::GetActiveWindow(), other.get());
    };
    auto toAMessageBox = [] {
        WhileABoxIsUp([](HWND box) {
            EXPECT_EQ(::GetActiveWindow(), box);
            return true;
        });
    };
    const struct {
        const char* away;
        std::function<vcl::TWinControl*()> control;
        std::function<void()> goAway;
    } cases[] = {
        {"another window, from the second edit", [this] { return edit2; }, toAnotherWindow},
        {"another window, from a button without tab stop", [this] { return button; }, toAnotherWindow},
        {"a message box, from the second edit", [this] { return edit2; }, toAMessageBox},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.away);
        ::SetFocus(WindowOf(c.control()));
        c.goAway();
        Activate(wnd);
        EXPECT_EQ(::GetFocus(), WindowOf(c.control()));
        other.reset();
        Activate(wnd);
    }

    // A control disabled meanwhile cannot have it: the first tab stop gets it.
    ::SetFocus(WindowOf(edit2));
    Activate(OtherWindow());
    edit2->Enabled = false;
    Activate(wnd);
    EXPECT_EQ(::GetFocus(), WindowOf(edit1));
}

// ---- the frequency list ----

TEST_F(Window, AComboBoxPositionIsTheItemTheSystemReportsSelected) {
    auto* combo = Place(new vcl::TComboBox(form.get()), form.get(), 10, 110, 81, 20);
    for (const char* item :
         {"5Hz", "10Hz", "20Hz", "50Hz", "60Hz", "100Hz", "200Hz", "400Hz", "800Hz", "960Hz", "1200Hz"})
        combo->Items->Add(item);
    HWND box = WindowOf(combo);
    HWND field = ::GetWindow(box, GW_CHILD);
    ASSERT_EQ(drive::ClassOf(field), "Edit");
    auto type = [&](const wchar_t* text) {
        ::SendMessageW(field, EM_SETSEL, 0, -1);
        for (const wchar_t* ch = text; *ch; ++ch)
            ::SendMessageW(field, WM_CHAR, *ch, 1);
        Pump();
    };
    const struct {
        const char* what;
        std::function<void()> act;
        const char* text;
    } cases[] = {
        {"an item's text typed over the selection", [&] { type(L"960Hz"); }, "960Hz"},
        {"a text that is no item typed", [&] { type(L"7Hz"); }, "7Hz"},
        {"an item's text set by the program", [&] { combo->Text = "960Hz"; }, "960Hz"},
        {"typed with the list open",
         [&] {
             ::SendMessageW(box, CB_SHOWDROPDOWN, TRUE, 0);
             type(L"12");
         },
         "12"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        combo->ItemIndex = 6; // 200Hz
        ASSERT_EQ(combo->Text.Get(), "200Hz");
        c.act();
        EXPECT_EQ(combo->Text.Get(), c.text);
        EXPECT_EQ(combo->ItemIndex, int(::SendMessageW(box, CB_GETCURSEL, 0, 0)));
        ::SendMessageW(box, CB_SHOWDROPDOWN, FALSE, 0);
        Pump();
    }
}

// A combo box tells its notifications to the window it was made on, not to
// the one it was moved to: opening the list is heard whatever its style and
// wherever it was made.
TEST_F(Window, OpeningAComboBoxListIsHeardWhereverTheBoxWasMade) {
    for (const vcl::TComboBoxStyle style : {vcl::csDropDown, vcl::csDropDownList}) {
        SCOPED_TRACE(style == vcl::csDropDown ? "drop-down" : "drop-down list");
        auto* combo = Place(new vcl::TComboBox(form.get()), form.get(), 10, 140, 81, 20);
        combo->Style = style;
        combo->Items->Add("COM1");
        int opened = 0;
        combo->OnDropDown = [&](vcl::TObject* sender) {
            EXPECT_EQ(sender, combo);
            ++opened;
        };
        HWND box = WindowOf(combo);
        ::SendMessageW(box, CB_SHOWDROPDOWN, TRUE, 0);
        Pump();
        EXPECT_EQ(opened, 1);
        ::SendMessageW(box, CB_SHOWDROPDOWN, FALSE, 0);
        Pump();
        delete combo;
    }
}

// ---- fields ----

// A field does not read its text back before each setting; whatever changed
// the text in between, the program's next setting of the same text shows.
TEST_F(Window, AFieldShowsTheTextTheProgramSetsAgainWhateverChangedItMeanwhile) {
    auto* inGroup = Place(new vcl::TEdit(form.get()), group, 20, 60, 100, 20);
    const struct {
        const char* what;
        vcl::TEdit* field;
        std::function<void(HWND)> change;
    } cases[] = {
        {"typed", edit1,
         [](HWND wnd) {
             ::SendMessageW(wnd, EM_SETSEL, 0, -1);
             ::SendMessageW(wnd, WM_CHAR, L'7', 1);
         }},
        {"typed in a group box", inGroup,
         [](HWND wnd) {
             ::SendMessageW(wnd, EM_SETSEL, 0, -1);
             ::SendMessageW(wnd, WM_CHAR, L'7', 1);
         }},
        {"replaced by another program", edit2,
         [](HWND wnd) {
             ::SendMessageW(wnd, EM_SETSEL, 0, 1);
             ::SendMessageW(wnd, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(L"-"));
         }},
        {"set by another program", edit1, [](HWND wnd) { ::SetWindowTextW(wnd, L"---"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HWND wnd = WindowOf(c.field);
        c.field->Text = "+12.345";
        c.field->Text = "+12.345";
        c.change(wnd);
        Pump();
        ASSERT_NE(vcl::win32::WindowText(wnd), "+12.345");
        c.field->Text = "+12.345";
        EXPECT_EQ(vcl::win32::WindowText(wnd), "+12.345");
        EXPECT_EQ(c.field->Text.Get(), "+12.345");
    }
}

// ---- the status field's tooltip ----

// The text of the tooltip `wnd` has, or "" when it has none.
std::string HintOf(HWND wnd) {
    TTTOOLINFOW tool{};
    tool.cbSize = TTTOOLINFOW_V2_SIZE;
    tool.hwnd = wnd;
    tool.uId = reinterpret_cast<UINT_PTR>(wnd);
    if (!::SendMessageW(vcl::win32::HintWindow(), TTM_GETTOOLINFOW, 0, reinterpret_cast<LPARAM>(&tool)))
        return "";
    std::wstring text(1024, L'\0');
    tool.lpszText = text.data();
    ::SendMessageW(vcl::win32::HintWindow(), TTM_GETTEXTW, text.size(), reinterpret_cast<LPARAM>(&tool));
    text.resize(std::wcslen(text.c_str()));
    return drive::ToUtf8(text);
}

// A port that does not open: the status keeps its words, and resting the
// pointer on it shows why, in qm5ctl's words, until the next check.
TEST(WindowStatus, APortThatDoesNotOpenShowsWhyWhenThePointerRestsOnTheStatus) {
    vcl::Application->Initialize();
    vcl::Application->CreateForm(FormMain);
    FormMain->Show();
    ::SetForegroundWindow(WindowOf(FormMain));
    Pump();
    HWND status = WindowOf(FormMain->EditStatus);
    const std::string missing = ": no such port on this machine (adapter unplugged? Device Manager shows the COM "
                                "numbers under \"Ports (COM & LPT)\")";
    for (int com : {20, 19}) {
        SCOPED_TRACE(com);
        FormMain->ComboCOM->ItemIndex = com - 1;
        drive::Click(WindowOf(FormMain->CheckBtn));
        Pump();
        EXPECT_EQ(vcl::win32::WindowText(status), "COMポートが開けません ...");
        EXPECT_EQ(HintOf(status), "cannot open COM" + std::to_string(com) + missing);
    }

    // The pointer comes to rest on the field (a move, then nothing: each
    // move before the tip shows starts its delay again): the tip shows.
    RECT bounds{};
    ::GetWindowRect(status, &bounds);
    POINT middle{(bounds.left + bounds.right) / 2, (bounds.top + bounds.bottom) / 2};
    ::SetCursorPos(middle.x, middle.y);
    ::ScreenToClient(status, &middle);
    ::SendMessageW(status, WM_MOUSEMOVE, 0, MAKELPARAM(middle.x, middle.y));
    HWND tip = vcl::win32::HintWindow();
    const bool shown = drive::WaitFor([&] {
        Pump();
        return ::IsWindowVisible(tip) != FALSE;
    });
    EXPECT_TRUE(shown) << "the tip shows";
    if (shown) {
        EXPECT_EQ(vcl::win32::WindowText(tip), "cannot open COM19" + missing);
    }

    FormMain->EditStatus->Hint = "";
    EXPECT_EQ(HintOf(status), "") << "an empty hint is none";
    vcl::Application->DestroyForms();
}

// ---- fonts ----

TEST_F(Window, FontsAskForTheJapaneseCharacterSetAndGetAJapaneseFace) {
    edit2->Font->Name = "ＭＳ ゴシック";
    edit2->Font->Height = 37;
    edit2->Font->Bold = true;
    button->Font->Name = "QM5 Face That No System Has";
    for (vcl::TControl* c : std::vector<vcl::TControl*>{edit1, edit2, button, grouped}) {
        SCOPED_TRACE(c->Font->Name.Get());
        HWND wnd = WindowOf(c);
        HFONT font = reinterpret_cast<HFONT>(::SendMessageW(wnd, WM_GETFONT, 0, 0));
        ASSERT_TRUE(font);
        LOGFONTW asked{};
        ASSERT_TRUE(::GetObjectW(font, sizeof(asked), &asked));
        EXPECT_EQ(asked.lfCharSet, SHIFTJIS_CHARSET);
        // What the font mapper gave: a face that writes Japanese.
        HDC dc = ::GetDC(wnd);
        HGDIOBJ old = ::SelectObject(dc, font);
        EXPECT_EQ(::GetTextCharset(dc), SHIFTJIS_CHARSET);
        ::SelectObject(dc, old);
        ::ReleaseDC(wnd, dc);
    }
}

// ---- per-monitor DPI ----

struct Laid {
    RECT Bounds; // within the parent's client area
    LONG FontHeight;
};

Laid LaidOut(HWND wnd) {
    Laid laid{};
    ::GetWindowRect(wnd, &laid.Bounds);
    ::MapWindowPoints(nullptr, ::GetParent(wnd), reinterpret_cast<POINT*>(&laid.Bounds), 2);
    LOGFONTW font{};
    ::GetObjectW(reinterpret_cast<HFONT>(::SendMessageW(wnd, WM_GETFONT, 0, 0)), sizeof(font), &font);
    laid.FontHeight = font.lfHeight;
    return laid;
}

void AllControls(vcl::TWinControl* parent, std::vector<vcl::TControl*>& out) {
    for (vcl::TControl* c : vcl::win32::ChildControls(WindowOf(parent))) {
        out.push_back(c);
        if (auto* holder = dynamic_cast<vcl::TWinControl*>(c))
            AllControls(holder, out);
    }
}

// ---- a resting pointer ----

// A button under a pointer that rests on it, as the program's window has it
// (the common controls of its manifest, which light a button under the
// pointer): once lit, the button asks no more than the system's hover time
// for the watch on the pointer's leaving. At the button's own 1 ms, Wine
// looks for the leaving a hundred times a second for as long as the pointer
// rests there. Its leaving is still heard: the button goes dark.
TEST(WindowPointer, AButtonUnderARestingPointerWatchesForItsLeavingAtTheHoverTime) {
    ACTCTXW manifest{sizeof(manifest)};
    const std::wstring program = drive::ProgramPath();
    manifest.lpSource = program.c_str();
    manifest.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
    manifest.lpResourceName = MAKEINTRESOURCEW(1);
    HANDLE context = ::CreateActCtxW(&manifest);
    ASSERT_NE(context, INVALID_HANDLE_VALUE) << "qm5-demo.exe's manifest";
    ULONG_PTR cookie = 0;
    ASSERT_TRUE(::ActivateActCtx(context, &cookie));
    vcl::Application->Initialize();
    auto form = std::make_unique<vcl::TForm>(nullptr);
    form->Caption = "QM5 Demo";
    form->ClientWidth = 300;
    form->ClientHeight = 120;
    auto* button = new vcl::TButton(form.get());
    button->Parent = form.get();
    button->SetBounds(20, 20, 120, 40);
    button->Caption = "計測開始";
    form->Show();
    ::DeactivateActCtx(0, cookie);
    ::ReleaseActCtx(context);
    ::SetForegroundWindow(WindowOf(form.get()));
    Pump();

    HWND wnd = WindowOf(button);
    auto lit = [&] { return (::SendMessageW(wnd, BM_GETSTATE, 0, 0) & BST_HOT) != 0; };
    auto pumpUntil = [&](const std::function<bool()>& done) {
        return drive::WaitFor([&] {
            Pump();
            return done();
        });
    };
    auto moveTo = [](POINT at) {
        ::SetCursorPos(at.x, at.y);
        INPUT move{};
        move.type = INPUT_MOUSE;
        move.mi.dwFlags = MOUSEEVENTF_MOVE; // a move of none: the system tells the window under it
        ::SendInput(1, &move, sizeof(move));
    };
    moveTo(drive::MiddleOf(wnd));
    ASSERT_TRUE(pumpUntil(lit)) << "the button lights up under the pointer";
    UINT hoverTime = 0;
    ASSERT_TRUE(::SystemParametersInfoW(SPI_GETMOUSEHOVERTIME, 0, &hoverTime, 0));
    TRACKMOUSEEVENT watch{sizeof(watch), TME_QUERY, nullptr, 0};
    // The watch as it stays while the pointer rests, a few hover periods on.
    const DWORD rested = ::GetTickCount();
    pumpUntil([&] { return ::GetTickCount() - rested > 3 * hoverTime; });
    ASSERT_TRUE(::TrackMouseEvent(&watch));
    EXPECT_EQ(watch.hwndTrack, wnd);
    EXPECT_EQ(watch.dwFlags & (TME_LEAVE | TME_HOVER), DWORD(TME_LEAVE)) << "the leaving is still watched";
    EXPECT_GE(watch.dwHoverTime, hoverTime) << "the leave watch at the button's 1 ms";

    RECT frame{};
    ::GetWindowRect(WindowOf(form.get()), &frame);
    moveTo({frame.right - 10, frame.bottom - 10});
    EXPECT_TRUE(pumpUntil([&] { return !lit(); })) << "the button goes dark once the pointer leaves";
    form.reset();
    Pump();
}

TEST(WindowDpi, AChangeOfMonitorDpiLaysTheDesignOutAnew) {
    vcl::Application->Initialize();
    vcl::Application->CreateForm(FormMain);
    HWND wnd = WindowOf(FormMain);
    std::vector<vcl::TControl*> controls;
    AllControls(FormMain, controls);
    ASSERT_EQ(controls.size(), 24u);

    for (int dpi : {144, 120, 96}) {
        SCOPED_TRACE(dpi);
        auto px = [dpi](int designed) { return ::MulDiv(designed, dpi, 96); };
        RECT suggested{30 + dpi, 20, 30 + dpi + px(640), 20 + px(360)};
        ::SendMessageW(wnd, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&suggested));

        // The frame the system gives a client area of the design at this DPI.
        RECT designed{0, 0, px(629), px(320)};
        ::AdjustWindowRectExForDpi(&designed, DWORD(::GetWindowLongPtrW(wnd, GWL_STYLE)), FALSE,
                                   DWORD(::GetWindowLongPtrW(wnd, GWL_EXSTYLE)), UINT(dpi));
        RECT frame{};
        ::GetWindowRect(wnd, &frame);
        EXPECT_EQ(frame.left, suggested.left);
        EXPECT_EQ(frame.top, suggested.top);
        EXPECT_EQ(frame.right - frame.left, designed.right - designed.left);
        EXPECT_EQ(frame.bottom - frame.top, designed.bottom - designed.top);
        for (vcl::TControl* c : controls) {
            SCOPED_TRACE(c->Name.Get());
            const Laid laid = LaidOut(WindowOf(c));
            EXPECT_EQ(laid.Bounds.left, px(c->Left));
            EXPECT_EQ(laid.Bounds.top, px(c->Top));
            // A check box widens to its caption; a combo box's height is its font's.
            if (dynamic_cast<vcl::TCheckBox*>(c)) {
                EXPECT_GE(laid.Bounds.right - laid.Bounds.left, px(81));
            } else {
                EXPECT_EQ(laid.Bounds.right - laid.Bounds.left, px(c->Width));
            }
            if (!dynamic_cast<vcl::TComboBox*>(c)) {
                EXPECT_EQ(laid.Bounds.bottom - laid.Bounds.top, px(c->Height));
            }
            EXPECT_EQ(laid.FontHeight, -px(c->Font->Height));
        }
    }
    // Wine keeps the frame at 96 dpi: only there does the client area show
    // the design unchanged, and nothing crept in on the way.
    EXPECT_EQ(FormMain->ClientWidth, 629);
    EXPECT_EQ(FormMain->ClientHeight, 320);
    vcl::Application->DestroyForms();
}

// ---- the trend window's needs: paint box, keys, the form's menu, more forms ----

TEST_F(Window, APaintBoxShowsWhatItsHandlerDrawsWithinTheClip) {
    auto* box = Place(new vcl::TPaintBox(form.get()), form.get(), 120, 100, 100, 60);
    int paints = 0;
    box->OnPaint = [&](vcl::TObject*) {
        ++paints;
        rig::DrawScene(*box->Canvas());
    };
    HWND wnd = WindowOf(box);
    ::UpdateWindow(wnd);
    ASSERT_GT(paints, 0);
    EXPECT_EQ(box->Canvas(), nullptr) << "only while the handler runs";

    // Invalidated twice, it paints once.
    paints = 0;
    box->Invalidate();
    box->Invalidate();
    ::UpdateWindow(wnd);
    Pump();
    EXPECT_EQ(paints, 1);

    HDC dc = ::GetDC(wnd);
    const int dpi = vcl::win32::DpiOf(wnd);
    for (const rig::ScenePixel& p : rig::kScenePixels) {
        SCOPED_TRACE(testing::Message() << p.X << "," << p.Y);
        const COLORREF expected = RGB(p.Color >> 16, (p.Color >> 8) & 0xFF, p.Color & 0xFF);
        EXPECT_EQ(::GetPixel(dc, ::MulDiv(p.X, dpi, 96), ::MulDiv(p.Y, dpi, 96)), expected);
    }
    ::ReleaseDC(wnd, dc);
    EXPECT_NE(::SendMessageW(wnd, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0), 0) << "the paint covers it all";

    // The same drawn off the screen, for saving.
    const vcl::TPixels pixels = box->PaintToPixels();
    ASSERT_EQ(pixels.Width, ::MulDiv(100, dpi, 96));
    ASSERT_EQ(pixels.Height, ::MulDiv(60, dpi, 96));
    for (const rig::ScenePixel& p : rig::kScenePixels)
        EXPECT_EQ(pixels.At(::MulDiv(p.X, dpi, 96), ::MulDiv(p.Y, dpi, 96)), p.Color) << p.X << "," << p.Y;

    // Its accessible name is what it is given to say, and changes with it.
    for (const char* said : {"最新 +01.250  最小 +01.000  最大 +02.000", "トレンド"}) {
        box->SetAccessibleText(said);
        EXPECT_EQ(box->AccessibleText(), said);
        wchar_t text[128] = {};
        ::GetWindowTextW(wnd, text, 128);
        EXPECT_EQ(vcl::win32::ToUtf8(text), said);
    }
}

// The user cannot size a form below its smallest client area.
TEST_F(Window, AFormIsNotSizedBelowItsSmallestClientArea) {
    form->SetMinClientSize(320, 200);
    HWND wnd = WindowOf(form.get());
    ::SetWindowPos(wnd, nullptr, 0, 0, 50, 40, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    RECT client{};
    ::GetClientRect(wnd, &client);
    const int dpi = vcl::win32::DpiOf(wnd);
    EXPECT_EQ(client.right, ::MulDiv(320, dpi, 96));
    EXPECT_EQ(client.bottom, ::MulDiv(200, dpi, 96));
    MINMAXINFO info{};
    ::SendMessageW(wnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
    RECT frame{0, 0, client.right, client.bottom};
    ::AdjustWindowRectEx(&frame, DWORD(::GetWindowLongPtrW(wnd, GWL_STYLE)), FALSE,
                         DWORD(::GetWindowLongPtrW(wnd, GWL_EXSTYLE)));
    EXPECT_EQ(info.ptMinTrackSize.x, frame.right - frame.left);
    EXPECT_EQ(info.ptMinTrackSize.y, frame.bottom - frame.top);
}

TEST_F(Window, TheFormsMenuItemFollowsTheSystemsAndRunsItsHandler) {
    HWND wnd = WindowOf(form.get());
    HMENU menu = ::GetSystemMenu(wnd, FALSE);
    const int before = ::GetMenuItemCount(menu);
    std::vector<vcl::TObject*> chosen;
    form->AddSystemMenuItem("トレンド表示(&T)", [&](vcl::TObject* sender) { chosen.push_back(sender); });
    ASSERT_EQ(::GetMenuItemCount(menu), before + 2);
    EXPECT_TRUE(::GetMenuState(menu, UINT(before), MF_BYPOSITION) & MF_SEPARATOR);
    wchar_t text[64] = {};
    ::GetMenuStringW(menu, UINT(before + 1), text, 64, MF_BYPOSITION);
    EXPECT_EQ(std::wstring(text), L"トレンド表示(&T)");
    const UINT id = ::GetMenuItemID(menu, before + 1);
    EXPECT_LT(id, 0xF000u) << "below the system's commands";
    EXPECT_EQ(id & 0xFu, 0u) << "the system keeps the low four bits";

    // The system may set the low bits; the item is still this one.
    ::SendMessageW(wnd, WM_SYSCOMMAND, id, 0);
    ::SendMessageW(wnd, WM_SYSCOMMAND, id | 0x2, 0);
    EXPECT_EQ(chosen, (std::vector<vcl::TObject*>{form.get(), form.get()}));
    // The system's own commands still work.
    ::SendMessageW(wnd, WM_SYSCOMMAND, SC_CLOSE, 0);
    Pump();
    EXPECT_FALSE(form->Visible);
    EXPECT_EQ(chosen.size(), 2u);
}

// Keys pressed on the keyboard with modifiers held.
void Chord(std::initializer_list<WORD> held, WORD key) {
    std::vector<INPUT> in;
    auto add = [&](WORD vk, DWORD flags) {
        INPUT i{};
        i.type = INPUT_KEYBOARD;
        i.ki.wVk = vk;
        i.ki.dwFlags = flags;
        in.push_back(i);
    };
    for (WORD vk : held)
        add(vk, 0);
    add(key, 0);
    add(key, KEYEVENTF_KEYUP);
    for (WORD vk : held)
        add(vk, KEYEVENTF_KEYUP);
    ::SendInput(UINT(in.size()), in.data(), sizeof(INPUT));
    Pump();
}

TEST_F(Window, TheFormSeesKeysBeforeItsControlsAndMayTakeThem) {
    std::vector<std::pair<vcl::TKey, vcl::TShiftState>> seen;
    bool takeSpace = false;
    form->OnKeyDown = [&](vcl::TObject* sender, vcl::TKey& key, vcl::TShiftState shift) {
        EXPECT_EQ(sender, form.get());
        seen.push_back({key, shift});
        if (key == vcl::vkSpace && takeSpace)
            key = 0;
    };
    const struct {
        const char* name;
        std::initializer_list<WORD> held;
        WORD key;
        bool take;
        vcl::TShiftState shift;
        int clicks;
    } cases[] = {
        {"Ctrl+T", {VK_CONTROL}, 'T', false, {false, true, false}, 0},
        {"Shift+3", {VK_SHIFT}, '3', false, {true, false, false}, 0},
        {"Space left to the button", {}, VK_SPACE, false, {}, 1},
        {"Space taken", {}, VK_SPACE, true, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::SetFocus(WindowOf(button));
        seen.clear();
        clicks = 0;
        takeSpace = c.take;
        Chord(c.held, c.key);
        ASSERT_EQ(seen.size(), 1u) << "the key alone, not its modifiers";
        EXPECT_EQ(seen[0].first, c.key);
        EXPECT_EQ(seen[0].second, c.shift);
        EXPECT_EQ(clicks, c.clicks);
    }
}

// A second form comes and goes as the user likes; only the main form's
// closing ends Run, and the teardown destroys both.
TEST(WindowForms, ASecondFormClosesWithoutEndingTheProgram) {
    vcl::Application->Initialize();
    vcl::TForm* main = nullptr;
    vcl::TForm* trend = nullptr;
    vcl::Application->CreateForm(main);
    vcl::Application->CreateForm(trend);
    std::vector<std::string> log;
    int resized = 0;
    trend->OnResize = [&](vcl::TObject*) { ++resized; };
    trend->OnClose = [&](vcl::TObject*) { log.push_back(main->Visible ? "trend closed, main shows" : "main hidden"); };
    main->OnClose = [&](vcl::TObject*) { log.push_back("main closed"); };
    trend->Show();
    trend->ShowNormalAndActivate();
    trend->ClientWidth = 320;
    EXPECT_GT(resized, 0);
    EXPECT_EQ(trend->ClientWidth, 320);
    // The user resizes it by its frame.
    HWND wnd = WindowOf(trend);
    RECT frame{};
    ::GetWindowRect(wnd, &frame);
    resized = 0;
    ::SetWindowPos(wnd, nullptr, 0, 0, frame.right - frame.left + 40, frame.bottom - frame.top, SWP_NOMOVE | SWP_NOZORDER);
    EXPECT_GT(resized, 0);
    EXPECT_EQ(trend->ClientWidth, 320 + ::MulDiv(40, 96, vcl::win32::DpiOf(wnd)));

    // The user closes the second form, then the main one: Run goes on after
    // the first close and ends with the second.
    ::PostMessageW(wnd, WM_CLOSE, 0, 0);
    ::PostMessageW(WindowOf(main), WM_CLOSE, 0, 0);
    vcl::Application->Run();
    EXPECT_EQ(log, (std::vector<std::string>{"trend closed, main shows", "main closed"}));
    EXPECT_FALSE(trend->Visible);
    vcl::Application->DestroyForms();
    EXPECT_EQ(main, nullptr);
    EXPECT_EQ(trend, nullptr);
    EXPECT_FALSE(::IsWindow(wnd));
}

// ---- the real program ----

TEST(Program, IgnoresItsCommandLineAndIsPerMonitorDpiAware) {
    for (const wchar_t* arguments : {L"--help", L"--ports"}) {
        SCOPED_TRACE(drive::ToUtf8(arguments));
        drive::ProgramProcess program;
        ASSERT_TRUE(program.Start(drive::ProgramPath(), arguments));
        // A start under Wine on a busy machine takes its time.
        HWND form = nullptr;
        drive::WaitFor(
            [&] {
                const auto windows = drive::TopLevel(program.Info.dwProcessId, "QM5 Demo", true);
                form = windows.empty() ? nullptr : windows.front();
                return form != nullptr;
            },
            60000);
        ASSERT_TRUE(form) << "the window comes up as without options";
        // Wine tells per-monitor awareness from its version 2 by no API.
        EXPECT_EQ(::GetAwarenessFromDpiAwarenessContext(::GetWindowDpiAwarenessContext(form)),
                  DPI_AWARENESS_PER_MONITOR_AWARE);
        drive::Click(drive::Control(form, "QuitBtn"));
        EXPECT_EQ(program.Wait(60000), 0u);
    }
}

} // namespace

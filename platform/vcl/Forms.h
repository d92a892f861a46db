#pragma once
// Forms, the application object and the screen.
#include <functional>
#include <map>
#include <vector>

#include "platform/vcl/Controls.h"

namespace vcl {

// A key as the keyboard reports it: the Windows virtual-key code. Letters
// are 'A'..'Z' (whatever the Shift state), digits '0'..'9'.
using TKey = unsigned short;
inline constexpr TKey vkBack = 0x08;
inline constexpr TKey vkTab = 0x09;
inline constexpr TKey vkReturn = 0x0D;
inline constexpr TKey vkEscape = 0x1B;
inline constexpr TKey vkSpace = 0x20;

// The modifier keys held while a key was pressed.
struct TShiftState {
    bool Shift = false;
    bool Ctrl = false;
    bool Alt = false;
    friend bool operator==(const TShiftState&, const TShiftState&) = default;
};

// A key pressed; the handler sets Key to 0 when it has dealt with it.
using TKeyEvent = std::function<void(TObject* Sender, TKey& Key, TShiftState Shift)>;

enum TFormBorderStyle {
    bsSizeable, // a normal resizable window
    bsDialog    // fixed size; title bar with the system menu and close box only
};

// A top-level window. Left, Top, Width and Height are the outer frame,
// border and title included; ClientWidth and ClientHeight the inside.
class TForm : public TWinControl {
public:
    explicit TForm(TComponent* owner);
    ~TForm() override;

    TProperty<String> Caption;
    TProperty<int> ClientWidth;
    TProperty<int> ClientHeight;
    TProperty<TFormBorderStyle> BorderStyle;

    // After construction, before the form is first shown (TApplication::CreateForm).
    TNotifyEvent OnCreate;
    // As destruction begins (TApplication::DestroyForms).
    TNotifyEvent OnDestroy;
    // After the form has closed (Close, the close box, the system menu).
    TNotifyEvent OnClose;
    // After the client area has changed its size.
    TNotifyEvent OnResize;
    // A key pressed while the form or one of its controls has the focus,
    // before the control sees it. A handler that sets Key to 0 keeps the key
    // from the control.
    TKeyEvent OnKeyDown;

    // Adds an item to the form's own menu: on Windows the system menu
    // (below the system's items, after a separator), elsewhere a menu that a
    // right click on the form's background opens. '&' marks the mnemonic.
    void AddSystemMenuItem(const String& caption, TNotifyEvent onClick);

    void Show();
    // Closes (hides) the form; closing the main form ends TApplication::Run.
    // The form object stays until it is destroyed.
    void Close();
    // Shows the form in its normal state (restored when minimised or
    // maximised), raises it and makes it the active window.
    void ShowNormalAndActivate();

    void SetBounds(int left, int top, int width, int height) override;

    // The smallest client area the user can size the form to, in pixels at
    // 96 dpi (scaled to the monitor as the design is).
    void SetMinClientSize(int width, int height);
    int MinClientWidth() const { return FMinClientWidth; }
    int MinClientHeight() const { return FMinClientHeight; }

protected:
    int GetLeft() const override;
    int GetTop() const override;
    int GetWidth() const override;
    int GetHeight() const override;

private:
    friend class TApplication;
    friend struct TFormAccess; // the toolkit's side
    void DoCreate();
    void DoDestroy();
    void Closed();
    // True when the handler took the key.
    bool KeyDown(TKey key, TShiftState shift);
    void Resized();
    void SystemMenuItemChosen(std::size_t index);
    // The toolkit's side of AddSystemMenuItem: the item at `index`.
    void AppendSystemMenuItem(std::size_t index, const String& caption);
    void ApplyBorderStyle();
    void ResizeClient(int width, int height);

    TFormBorderStyle FBorderStyle = bsSizeable;
    int FMinClientWidth = 0;
    int FMinClientHeight = 0;
    bool FDestroyFired = false;
    std::vector<TNotifyEvent> FSystemMenuItems;

protected:
    bool IsForm() const override { return true; }
};

struct TApplicationHandle;

class TApplication : public TComponent {
public:
    TApplication();
    ~TApplication() override; // Finalize()

    // Creates the toolkit's application object (once; later calls do nothing).
    // Without a display to show windows on, it says so in one line on
    // standard error and ends the process with exit code 2.
    void Initialize();

    // Stored for the program; not shown by the layer.
    TProperty<String> Title;

    // Constructs a form owned by the application into `ref` and runs its
    // OnCreate. The first form created becomes the main form.
    template <class T> void CreateForm(T*& ref) {
        T* form = new T(this);
        ref = form;
        Created(form, [&ref] { ref = nullptr; });
    }

    TForm* MainForm() const { return FMainForm; }

    // Shows the main form and processes messages until it has closed.
    // Returns at once when there is no main form.
    void Run();
    void ProcessMessages();
    // The error box: the exception's message, captioned with the Title.
    void ShowException(const Exception& e);

    // Destroys every form the application owns, the last created first:
    // OnDestroy, then the form's destructor. The reference that CreateForm
    // filled becomes null.
    void DestroyForms();

    // The teardown after Run: DestroyForms, then the toolkit's application
    // object. main() calls it before it returns (the toolkit must not outlive
    // main); the destructor calls it again, which then does nothing.
    void Finalize();

private:
    void Created(TForm* form, std::function<void()> clearRef);
    void MainFormClosed();
    friend class TForm;

    // The toolkit's part, made and deleted in the toolkit's file, the only
    // one that knows its type.
    struct HandleDelete {
        void operator()(TApplicationHandle* handle) const;
    };
    static std::unique_ptr<TApplicationHandle, HandleDelete> NewHandle();

    std::unique_ptr<TApplicationHandle, HandleDelete> FHandle;
    String FTitle;
    TForm* FMainForm = nullptr;
    std::map<TForm*, std::function<void()>> FRefs;
};

// The primary display.
class TScreen {
public:
    TScreen();
    TScreen(const TScreen&) = delete;
    TScreen& operator=(const TScreen&) = delete;

    // Full pixel size of the primary display; 0 without an application object.
    TReadProperty<int> Width;
    TReadProperty<int> Height;
};

extern TApplication* Application;
extern TScreen* Screen;

} // namespace vcl

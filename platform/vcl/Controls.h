#pragma once
// The base of every visible control: name, parent, bounds, enabled state,
// tab stop and font. The toolkit objects stay behind the opaque Handle().
#include <functional>
#include <memory>
#include <optional>

#include "platform/vcl/Classes.h"
#include "platform/vcl/Property.h"
#include "platform/vcl/SysUtils.h"

namespace vcl {

// An event handler; Sender is the control or component that fires it.
using TNotifyEvent = std::function<void(TObject* Sender)>;

// Binds a member function of `object` as an event handler:
//   QuitBtn->OnClick = vcl::Handler(this, &TFormMain::QuitBtnClick);
template <class C> TNotifyEvent Handler(C* object, void (C::*method)(TObject*)) {
    return [object, method](TObject* sender) { (object->*method)(sender); };
}

// Runs an event handler on a copy (the handler may replace itself). An
// exception it throws is shown in the application's error box; none
// unwinds through the toolkit's message loop.
void FireEvent(const TNotifyEvent& event, TObject* sender);

class TControl;
class TWinControl;

// The toolkit side of a control; opaque outside the layer.
struct TControlHandle;

// A control's font. Attributes that were never set come from the parent
// control, as the parent's font changes. Height is the character height in
// pixels at 96 dpi (the cell height less the internal leading).
class TFont {
public:
    explicit TFont(TControl* control);
    TFont(const TFont&) = delete;
    TFont& operator=(const TFont&) = delete;

    TProperty<String> Name;
    TProperty<int> Height;
    TProperty<bool> Bold;

private:
    friend class TControl;
    // The toolkit's side: hands the attributes in force to the control's
    // window (and to those of its children that follow it), and what the
    // toolkit gives where no control up the parents set an attribute.
    void Apply();
    String DefaultName() const;
    int DefaultHeight() const;
    bool DefaultBold() const;

    TControl* FControl;
    // The attributes set on this control's font.
    std::optional<String> FName;
    std::optional<int> FHeight;
    std::optional<bool> FBold;
};

class TControl : public TComponent {
public:
    ~TControl() override;

    // The control's name; also its toolkit object name, so tests find it.
    TProperty<String> Name;
    TProperty<TWinControl*> Parent;
    // Bounds within the parent's client area (a form: on the screen).
    TProperty<int> Left;
    TProperty<int> Top;
    TProperty<int> Width;
    TProperty<int> Height;
    TProperty<bool> Enabled;
    TProperty<bool> Visible;
    // The tooltip shown while the pointer rests on the control; empty: none.
    TProperty<String> Hint;
    TFont* const Font; // owned

    virtual void SetBounds(int left, int top, int width, int height);

    TControlHandle* Handle() const { return FHandle.get(); }

protected:
    // Takes over the handle, which holds the control's toolkit widget.
    TControl(TComponent* owner, std::unique_ptr<TControlHandle> handle);

    // A form is a window of its own; other controls show only on a parent.
    virtual bool IsForm() const { return false; }
    virtual int GetLeft() const;
    virtual int GetTop() const;
    virtual int GetWidth() const;
    virtual int GetHeight() const;

    // Runs an event handler; an exception it throws is shown in the
    // application's error box instead of unwinding through the toolkit.
    void Fire(const TNotifyEvent& event);

private:
    friend class TFont;
    std::unique_ptr<TControlHandle> FHandle;
    TWinControl* FParent = nullptr;
    bool FVisible = true;
};

// A control that can hold other controls and take the keyboard focus.
class TWinControl : public TControl {
public:
    // Whether the Tab key stops at the control.
    TProperty<bool> TabStop;

protected:
    TWinControl(TComponent* owner, std::unique_ptr<TControlHandle> handle);
};

} // namespace vcl

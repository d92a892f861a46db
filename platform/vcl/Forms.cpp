// What every toolkit's forms and application object share: the form's
// events, the main form, destroying the forms in order, the error box and
// how event handlers run.
#include "platform/vcl/Forms.h"

#include "platform/vcl/Dialogs.h"
#include "platform/vcl/Messages.h"

namespace vcl {

// ---- TForm ----

TForm::~TForm() {
    // The controls go before the window that holds them.
    DestroyComponents();
    if (Application && Application->FMainForm == this)
        Application->FMainForm = nullptr;
}

void TForm::DoCreate() {
    FireEvent(OnCreate, this);
}

void TForm::DoDestroy() {
    if (FDestroyFired)
        return;
    FDestroyFired = true;
    FireEvent(OnDestroy, this);
}

void TForm::Closed() {
    FireEvent(OnClose, this);
    if (Application && Application->FMainForm == this)
        Application->MainFormClosed();
}

bool TForm::KeyDown(TKey key, TShiftState shift) {
    if (!OnKeyDown)
        return false;
    TKeyEvent handler = OnKeyDown; // the handler may replace itself
    FireEvent([&](TObject* sender) { handler(sender, key, shift); }, this);
    return key == 0;
}

void TForm::Resized() {
    FireEvent(OnResize, this);
}

void TForm::AddSystemMenuItem(const String& caption, TNotifyEvent onClick) {
    FSystemMenuItems.push_back(std::move(onClick));
    AppendSystemMenuItem(FSystemMenuItems.size() - 1, caption);
}

void TForm::SystemMenuItemChosen(std::size_t index) {
    if (index < FSystemMenuItems.size())
        FireEvent(FSystemMenuItems[index], this);
}

// ---- TApplication ----

TApplication::TApplication()
    : TComponent(nullptr), Title([this] { return FTitle; }, [this](const String& v) { FTitle = v; }),
      FHandle(NewHandle()) {}

TApplication::~TApplication() {
    Finalize();
}

void TApplication::Created(TForm* form, std::function<void()> clearRef) {
    FRefs[form] = std::move(clearRef);
    if (!FMainForm)
        FMainForm = form;
    form->DoCreate();
}

void TApplication::ProcessMessages() {
    vcl::ProcessMessages();
}

void TApplication::ShowException(const Exception& e) {
    ShowMessageBox(e.Message, FTitle, mbOK | mbIconError);
}

void TApplication::DestroyForms() {
    for (;;) {
        TForm* form = nullptr;
        const auto& owned = Components();
        for (auto it = owned.rbegin(); it != owned.rend() && !form; ++it)
            form = dynamic_cast<TForm*>(*it);
        if (!form)
            return;
        form->DoDestroy();
        if (FMainForm == form)
            FMainForm = nullptr;
        if (auto ref = FRefs.find(form); ref != FRefs.end()) {
            ref->second();
            FRefs.erase(ref);
        }
        delete form;
    }
}

// ---- the program's instances ----

namespace {
// From the start, a read that waits keeps the window alive.
const bool FMessageLoopWaits = (platform::SetWaitHook(&MessageLoopWaits), true);
TApplication theApplication;
TScreen theScreen;
} // namespace

TApplication* Application = &theApplication;
TScreen* Screen = &theScreen;

// ---- events ----

void FireEvent(const TNotifyEvent& event, TObject* sender) {
    if (!event)
        return;
    TNotifyEvent handler = event;
    try {
        handler(sender);
    } catch (const Exception& e) {
        Application->ShowException(e);
    } catch (const std::exception& e) {
        Application->ShowException(Exception(e.what()));
    }
}

} // namespace vcl

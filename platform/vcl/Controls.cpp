// What every toolkit's controls share: the font's attributes and how they
// are inherited from the parent controls, and how a control fires events.
#include "platform/vcl/Controls.h"

namespace vcl {

// ---- TFont ----

TFont::TFont(TControl* control)
    : Name(
          [this] {
              for (TControl* c = FControl; c; c = c->FParent)
                  if (c->Font->FName)
                      return *c->Font->FName;
              return DefaultName();
          },
          [this](const String& v) {
              FName = v;
              Apply();
          }),
      Height(
          [this] {
              for (TControl* c = FControl; c; c = c->FParent)
                  if (c->Font->FHeight)
                      return *c->Font->FHeight;
              return DefaultHeight();
          },
          [this](const int& v) {
              FHeight = v;
              Apply();
          }),
      Bold(
          [this] {
              for (TControl* c = FControl; c; c = c->FParent)
                  if (c->Font->FBold)
                      return *c->Font->FBold;
              return DefaultBold();
          },
          [this](const bool& v) {
              FBold = v;
              Apply();
          }),
      FControl(control) {}

// ---- TControl ----

void TControl::Fire(const TNotifyEvent& event) {
    FireEvent(event, this);
}

} // namespace vcl

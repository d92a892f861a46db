#include "platform/vcl/Controls.h"

#include <QFont>
#include <QFontInfo>
#include <QVariant>

#include <map>

#include "platform/vcl/QtHandles.h"

namespace vcl {
namespace {
// Marks a widget that belongs to a control, so a parent control that goes
// first leaves it to its own control instead of deleting it.
constexpr char kControlProperty[] = "vclControl";

// Face names of the Windows Japanese fonts and the IPA fonts with the same
// metrics: proportional for the P faces, fixed for the others.
const std::map<String, QString>& Substitutes() {
    static const std::map<String, QString> table = {
        {"ＭＳ Ｐゴシック", "IPAPGothic"},
        {"MS PGothic", "IPAPGothic"},
        {"ＭＳ ゴシック", "IPAGothic"},
        {"MS Gothic", "IPAGothic"},
    };
    return table;
}
} // namespace

namespace qt {
QStringList FontFamiliesFor(const String& face) {
    QStringList families{ToQ(face)};
    auto it = Substitutes().find(face);
    if (it != Substitutes().end())
        families.append(it->second);
    return families;
}
} // namespace qt

// ---- TFont ----

void TFont::Apply() {
    // Only the attributes set on this control; the widget takes the others
    // from its parent widget, as they change.
    QFont font;
    if (FName)
        font.setFamilies(qt::FontFamiliesFor(*FName));
    if (FHeight && *FHeight > 0)
        font.setPixelSize(*FHeight);
    if (FBold)
        font.setBold(*FBold);
    FControl->FHandle->Widget->setFont(font);
}

String TFont::DefaultName() const {
    return qt::FromQ(FControl->FHandle->Widget->font().family());
}

int TFont::DefaultHeight() const {
    return QFontInfo(FControl->FHandle->Widget->font()).pixelSize();
}

bool TFont::DefaultBold() const {
    return FControl->FHandle->Widget->font().bold();
}

// ---- TControl ----

TControl::TControl(TComponent* owner, std::unique_ptr<TControlHandle> handle)
    : TComponent(owner), Name([this] { return qt::FromQ(FHandle->Widget->objectName()); },
                              [this](const String& v) { FHandle->Widget->setObjectName(qt::ToQ(v)); }),
      Parent([this] { return FParent; },
             [this](TWinControl* const& p) {
                 QWidget* w = FHandle->Widget;
                 FParent = p;
                 w->setParent(p ? qt::WidgetOf(p) : nullptr);
                 if (p)
                     w->setVisible(FVisible);
             }),
      Left([this] { return GetLeft(); }, [this](const int& v) { SetBounds(v, GetTop(), GetWidth(), GetHeight()); }),
      Top([this] { return GetTop(); }, [this](const int& v) { SetBounds(GetLeft(), v, GetWidth(), GetHeight()); }),
      Width([this] { return GetWidth(); }, [this](const int& v) { SetBounds(GetLeft(), GetTop(), v, GetHeight()); }),
      Height([this] { return GetHeight(); }, [this](const int& v) { SetBounds(GetLeft(), GetTop(), GetWidth(), v); }),
      Enabled([this] { return !FHandle->Widget->testAttribute(Qt::WA_ForceDisabled); },
              [this](const bool& v) { FHandle->Widget->setEnabled(v); }),
      Visible(
          [this] {
              if (IsForm())
                  return FHandle->Widget->isVisible();
              return FParent ? !FHandle->Widget->isHidden() : FVisible;
          },
          [this](const bool& v) {
              FVisible = v;
              // Without a parent, a control would become a window of its own.
              if (FParent || IsForm())
                  FHandle->Widget->setVisible(v);
          }),
      Hint([this] { return qt::FromQ(FHandle->Widget->toolTip()); },
           [this](const String& v) { FHandle->Widget->setToolTip(qt::ToQ(v)); }),
      Font(new TFont(this)), FHandle(std::move(handle)) {
    FHandle->Widget->setProperty(kControlProperty, true);
}

TControl::~TControl() {
    // Controls placed on this one keep their widgets until their own
    // controls go.
    if (QWidget* w = FHandle->Widget) {
        for (QObject* child : w->children())
            if (auto* cw = qobject_cast<QWidget*>(child); cw && cw->property(kControlProperty).toBool()) {
                cw->hide();
                cw->setParent(nullptr);
            }
    }
    delete Font;
}

void TControl::SetBounds(int left, int top, int width, int height) {
    FHandle->Widget->setGeometry(left, top, width, height);
}

int TControl::GetLeft() const {
    return FHandle->Widget->x();
}
int TControl::GetTop() const {
    return FHandle->Widget->y();
}
int TControl::GetWidth() const {
    return FHandle->Widget->width();
}
int TControl::GetHeight() const {
    return FHandle->Widget->height();
}

// ---- TWinControl ----

TWinControl::TWinControl(TComponent* owner, std::unique_ptr<TControlHandle> handle)
    : TControl(owner, std::move(handle)),
      TabStop([this] { return (Handle()->Widget->focusPolicy() & Qt::TabFocus) != 0; },
              [this](const bool& v) { Handle()->Widget->setFocusPolicy(v ? Qt::StrongFocus : Qt::ClickFocus); }) {
    Handle()->Widget->setFocusPolicy(Qt::StrongFocus);
}

} // namespace vcl

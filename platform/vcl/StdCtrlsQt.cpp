#include "platform/vcl/StdCtrls.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFocusEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "platform/vcl/QtHandles.h"

#include <algorithm>
#include <functional>

namespace vcl {
namespace {

using qt::FromQ;
using qt::ToQ;

// A line edit that can leave its text unselected when tabbed into.
class LineEdit : public QLineEdit {
public:
    bool AutoSelect = true;

protected:
    void focusInEvent(QFocusEvent* e) override {
        QLineEdit::focusInEvent(e);
        if (!AutoSelect)
            deselect();
    }
};

// A combo box that says when its list is about to open.
//
// A new box is csDropDown, but its edit field is made only when the box is
// first used or shown: a box that its owner makes a list at once (as most
// are) never builds and throws away an edit field of its own.
class ComboBox : public QComboBox {
public:
    std::function<void()> BeforePopup;
    bool EditablePending = true;

    void SetEditable(bool editable) {
        EditablePending = false;
        setEditable(editable);
        if (editable)
            setInsertPolicy(QComboBox::NoInsert);
    }
    ComboBox* Realized() {
        if (EditablePending)
            SetEditable(true);
        return this;
    }
    void showPopup() override {
        if (BeforePopup)
            BeforePopup();
        QComboBox::showPopup();
    }

protected:
    bool event(QEvent* e) override {
        // Not at polishing: the toolkit polishes a control when it is put on
        // its parent, before its owner has set its style.
        if (e->type() == QEvent::Show)
            Realized();
        return QComboBox::event(e);
    }
};

template <class W> std::unique_ptr<TControlHandle> Make() {
    return std::make_unique<TControlHandle>(new W);
}

template <class W> W* As(const TControl* c) {
    return static_cast<W*>(qt::WidgetOf(c));
}

// The toolkit's box of a combo box, with the style its owner last set.
QComboBox* Box(const TComboBox* c) {
    return As<ComboBox>(c)->Realized();
}

} // namespace

// ---- TButton ----

TButton::TButton(TComponent* owner)
    : TWinControl(owner, Make<QPushButton>()), Caption([this] { return FCaption; },
                                                       [this](const String& v) {
                                                           FCaption = v;
                                                           As<QPushButton>(this)->setText(ToQ(v));
                                                       }) {
    auto* button = As<QPushButton>(this);
    button->setAutoDefault(false);
    QObject::connect(button, &QPushButton::clicked, button, [this] { Fire(OnClick); });
}

// ---- TEdit ----

TEdit::TEdit(TComponent* owner)
    : TWinControl(owner, Make<LineEdit>()), Text([this] { return FromQ(As<LineEdit>(this)->text()); },
                                                 [this](const String& v) {
                                                     // The same text again would only cost a repaint (five
                                                     // times a second for a reading that did not change).
                                                     auto* edit = As<LineEdit>(this);
                                                     const QString text = ToQ(v);
                                                     if (edit->text() != text)
                                                         edit->setText(text);
                                                 }),
      ReadOnly([this] { return As<LineEdit>(this)->isReadOnly(); },
               [this](const bool& v) { As<LineEdit>(this)->setReadOnly(v); }),
      AutoSelect([this] { return As<LineEdit>(this)->AutoSelect; },
                 [this](const bool& v) { As<LineEdit>(this)->AutoSelect = v; }) {
    // The field paints the window's colour behind its frame itself, so a new
    // text repaints the field alone, not the group box and title around it.
    auto* edit = As<LineEdit>(this);
    edit->setBackgroundRole(QPalette::Window);
    edit->setAutoFillBackground(true);
}

// ---- TStrings ----

TStrings::TStrings(TComboBox* owner) : Count([this] { return Box(FOwner)->count(); }), FOwner(owner) {}

int TStrings::Add(const String& item) {
    auto* box = Box(FOwner);
    // The toolkit selects the first item put into an empty list; a list
    // that gets items keeps its selection (none) and its text.
    const int before = box->currentIndex();
    const QString text = box->currentText();
    box->addItem(ToQ(item));
    if (before < 0 && box->currentIndex() >= 0) {
        box->setCurrentIndex(-1);
        if (box->isEditable())
            box->setEditText(text);
    }
    return box->count() - 1;
}

void TStrings::Clear() {
    Box(FOwner)->clear();
}

String TStrings::operator[](int index) const {
    auto* box = Box(FOwner);
    return index >= 0 && index < box->count() ? FromQ(box->itemText(index)) : String();
}

// ---- TComboBox ----

TComboBox::TComboBox(TComponent* owner)
    : TWinControl(owner, Make<ComboBox>()),
      Style([this] { return Box(this)->isEditable() ? csDropDown : csDropDownList; },
            [this](const TComboBoxStyle& v) { As<ComboBox>(this)->SetEditable(v == csDropDown); }),
      Items(new TStrings(this)),
      ItemIndex(
          [this] {
              auto* box = Box(this);
              const int i = box->currentIndex();
              if (!box->isEditable() || (i >= 0 && box->itemText(i) == box->currentText()))
                  return i;
              // Typed over: the item whose text is in the field, if any.
              return box->findText(box->currentText(), Qt::MatchExactly | Qt::MatchCaseSensitive);
          },
          [this](const int& v) {
              auto* box = Box(this);
              box->setCurrentIndex(v >= 0 && v < box->count() ? v : -1);
              if (box->currentIndex() < 0 && box->isEditable())
                  box->setEditText(QString());
          }),
      Text([this] { return FromQ(Box(this)->currentText()); },
           [this](const String& v) {
               auto* box = Box(this);
               if (box->isEditable())
                   box->setEditText(ToQ(v));
               else
                   box->setCurrentIndex(box->findText(ToQ(v), Qt::MatchExactly | Qt::MatchCaseSensitive));
           }) {
    As<ComboBox>(this)->BeforePopup = [this] { Fire(OnDropDown); };
}

TComboBox::~TComboBox() {
    delete Items;
}

void TComboBox::SetItemHint(int index, const String& hint) {
    auto* box = Box(this);
    if (index >= 0 && index < box->count())
        box->setItemData(index, hint.empty() ? QVariant() : QVariant(ToQ(hint)), Qt::ToolTipRole);
}

String TComboBox::ItemHint(int index) const {
    auto* box = Box(this);
    return index >= 0 && index < box->count() ? FromQ(box->itemData(index, Qt::ToolTipRole).toString()) : String();
}

// ---- TCheckBox ----

TCheckBox::TCheckBox(TComponent* owner)
    : TWinControl(owner, Make<QCheckBox>()), Caption([this] { return FCaption; },
                                                     [this](const String& v) {
                                                         FCaption = v;
                                                         As<QCheckBox>(this)->setText(ToQ(v));
                                                         FitCaption();
                                                     }),
      Checked([this] { return As<QCheckBox>(this)->isChecked(); },
              [this](const bool& v) { As<QCheckBox>(this)->setChecked(v); }) {
    FDesignWidth = As<QCheckBox>(this)->width();
}

void TCheckBox::SetBounds(int left, int top, int width, int height) {
    FDesignWidth = width;
    TWinControl::SetBounds(left, top, width, height);
    FitCaption();
}

void TCheckBox::FitCaption() {
    auto* box = As<QCheckBox>(this);
    box->resize(std::max(FDesignWidth, box->sizeHint().width()), box->height());
}

// ---- TGroupBox ----

TGroupBox::TGroupBox(TComponent* owner)
    : TWinControl(owner, Make<QGroupBox>()), Caption([this] { return FCaption; },
                                                     [this](const String& v) {
                                                         FCaption = v;
                                                         As<QGroupBox>(this)->setTitle(ToQ(v));
                                                     }) {
    // A group box is a container, not a stop of its own.
    As<QGroupBox>(this)->setFocusPolicy(Qt::NoFocus);
}

// ---- TLabel ----

TLabel::TLabel(TComponent* owner)
    : TControl(owner, Make<QLabel>()), Caption([this] { return FCaption; },
                                               [this](const String& v) {
                                                   FCaption = v;
                                                   As<QLabel>(this)->setText(ToQ(v));
                                               }),
      FocusControl([this] { return FFocusControl; },
                   [this](TWinControl* const& v) {
                       FFocusControl = v;
                       As<QLabel>(this)->setBuddy(qt::WidgetOf(v));
                   }) {
    auto* label = As<QLabel>(this);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

} // namespace vcl

#pragma once
// The standard controls: button, edit, combo box, check box, group box, label.
//
// A caption reads back as the program set it, whatever the toolkit or a
// desktop theme did to the text on screen (some insert '&' keyboard
// accelerators), so no theme can change what the program decides on it.
#include "platform/vcl/Controls.h"

namespace vcl {

class TButton : public TWinControl {
public:
    explicit TButton(TComponent* owner);

    TProperty<String> Caption;
    TNotifyEvent OnClick;

private:
    String FCaption;
};

// A one-line edit field.
class TEdit : public TWinControl {
public:
    explicit TEdit(TComponent* owner);

    TProperty<String> Text;
    TProperty<bool> ReadOnly;
    // Whether the whole text is selected when the field gets the focus.
    TProperty<bool> AutoSelect;
};

enum TComboBoxStyle {
    csDropDown,    // an edit field with a list: the user may type any text
    csDropDownList // a list only: the user picks one of the items
};

class TComboBox;

// The item list of a combo box.
class TStrings {
public:
    explicit TStrings(TComboBox* owner);
    TStrings(const TStrings&) = delete;
    TStrings& operator=(const TStrings&) = delete;

    // Appends an item and returns its position. The selection and the
    // text of the box stay as they were.
    int Add(const String& item);
    void Clear();
    String operator[](int index) const; // empty for a position out of range

    TReadProperty<int> Count;

private:
    TComboBox* FOwner;
};

class TComboBox : public TWinControl {
public:
    explicit TComboBox(TComponent* owner);
    ~TComboBox() override;

    TProperty<TComboBoxStyle> Style;
    TStrings* const Items; // owned
    // The selected position, -1 when none: nothing chosen yet, or (with
    // csDropDown) the text in the field is not one of the items.
    // Setting -1 clears the selection and the text.
    TProperty<int> ItemIndex;
    // The text shown in the field. With csDropDownList, setting a text
    // selects the item with that text, or none.
    TProperty<String> Text;
    // Fired just before the list opens, so its items can be brought up to date.
    TNotifyEvent OnDropDown;

    // The tooltip of item `index` in the open list; empty for none.
    void SetItemHint(int index, const String& hint);
    String ItemHint(int index) const;
};

// The box widens beyond its designed width where its caption would be cut
// off otherwise (the toolkit's box and gap are wider than the designed ones).
class TCheckBox : public TWinControl {
public:
    explicit TCheckBox(TComponent* owner);

    TProperty<String> Caption;
    TProperty<bool> Checked;

    void SetBounds(int left, int top, int width, int height) override;

private:
    void FitCaption();
    int FDesignWidth = 0;
    String FCaption;
};

// A framed box with a caption that holds other controls.
class TGroupBox : public TWinControl {
public:
    explicit TGroupBox(TComponent* owner);

    TProperty<String> Caption;

private:
    String FCaption;
};

class TLabel : public TControl {
public:
    explicit TLabel(TComponent* owner);

    TProperty<String> Caption;
    // The control the label names: a screen reader announces the caption as
    // that control's name.
    TProperty<TWinControl*> FocusControl;

private:
    TWinControl* FFocusControl = nullptr;
    String FCaption;
};

} // namespace vcl

#pragma once
// The main window as the program creates it, for the tests that work it:
// its message boxes record their text instead of showing, and every one of
// them bears the program's name.
#include <gtest/gtest.h>

#include <vector>

#include "app/Demo_Main.h"
#include "platform/vcl/Dialogs.h"
#include "platform/vcl/Forms.h"

namespace rig {

template <class Base = ::testing::Test> class WindowFixture : public Base {
protected:
    // Starts the toolkit with the recording message box and creates the
    // window (constructor and FormCreate), shown on the screen when `show`.
    void OpenWindow(bool show = true) {
        vcl::Application->Initialize();
        previousBox_ = vcl::SetMessageBoxHandler([this](const vcl::String& text, const vcl::String& caption, unsigned) {
            boxes.push_back(text);
            EXPECT_EQ(caption, "QM5 Demo");
            return vcl::mrOk;
        });
        vcl::Application->CreateForm(FormMain);
        ASSERT_NE(FormMain, nullptr);
        if (show)
            FormMain->Show();
    }
    // Destroys the windows and puts the message box back.
    void CloseWindow() {
        vcl::Application->DestroyForms();
        vcl::SetMessageBoxHandler(previousBox_);
    }

    std::vector<vcl::String> boxes; // the text of each message box, in turn

private:
    vcl::TMessageBoxHandler previousBox_;
};

} // namespace rig

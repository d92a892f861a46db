// Sets the scene for a screenshot of the running QM5 Demo (scripts/screenshot-windows.sh):
//
//   screenshot_scene idle       waits until the window is up
//   screenshot_scene measuring  checks the connection, turns peak hold on and
//                               starts measuring, then waits until the held
//                               maximum and minimum show and the value has
//                               changed twice
//   screenshot_scene trend      as measuring, then lets the readings come for
//                               20 s with zero shift turned on after 12, and
//                               raises the trend window (qm5-demo.exe --trend)
//   screenshot_scene quit       clicks 終了
//
// Exit code 0 when the scene is set, 1 when the window or a step did not come.
#include "WindowDriver.h"

#include <cstdio>
#include <string>

using namespace drive;

namespace {

HWND FindForm() {
    HWND form = nullptr;
    WaitFor(
        [&] {
            auto windows = TopLevel(0, "QM5 Demo", true);
            form = windows.empty() ? nullptr : windows.front();
            return form != nullptr;
        },
        30000);
    return form;
}

bool ClickAndSee(HWND form, const char* button, const std::string& status) {
    Click(Control(form, button));
    HWND edit = Control(form, "EditStatus");
    if (WaitFor([&] { return Text(edit) == status; }))
        return true;
    std::fprintf(stderr, "screenshot_scene: after %s the status is \"%s\"\n", button, Text(edit).c_str());
    return false;
}

} // namespace

int main(int argc, char** argv) {
    const std::string scene = argc > 1 ? argv[1] : "idle";
    HWND form = FindForm();
    if (!form) {
        std::fprintf(stderr, "screenshot_scene: no window titled \"QM5 Demo\"\n");
        return 1;
    }
    if (scene == "quit") {
        Click(Control(form, "QuitBtn"));
        return 0;
    }
    if (scene == "measuring" || scene == "trend") {
        if (!ClickAndSee(form, "CheckBtn", "QM5 ユニット接続確認できました : 1.00") ||
            !ClickAndSee(form, "ButtonPeakHoldON", "ピークホールド開始") ||
            !ClickAndSee(form, "ButtonStart", "計測開始..."))
            return 1;
        HWND value = Control(form, "EditMain");
        std::string last = Text(value);
        int changes = 0;
        const bool shown = WaitFor([&] {
            const std::string now = Text(value);
            if (now != last) {
                ++changes;
                last = now;
            }
            return changes >= 2 && Text(Control(form, "EditMax")) != "---" && Text(Control(form, "EditMin")) != "---";
        });
        if (!shown) {
            std::fprintf(stderr, "screenshot_scene: no readings while measuring\n");
            return 1;
        }
    }
    if (scene == "trend") {
        ::Sleep(12000);
        if (!ClickAndSee(form, "ButtonShiftON", "ゼロシフト設定"))
            return 1;
        ::Sleep(8000);
        const auto trend = TopLevel(0, "トレンド", true);
        if (trend.empty()) {
            std::fprintf(stderr, "screenshot_scene: no trend window (start qm5-demo.exe --trend)\n");
            return 1;
        }
        ::SetForegroundWindow(trend.front());
        ::SetWindowPos(trend.front(), HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
        ::Sleep(300);
    }
    return 0;
}

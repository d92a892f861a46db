// The window's handlers against a unit that misbehaves at random, on an
// in-memory port with a virtual clock: replies right, late, short, long,
// garbled or missing, hang-ups at any moment, and clicks that land while an
// exchange waits. After every user action the window must be in one of its
// states, with the control set, UnitConnected, the timer and the port
// agreeing, and nothing the unit sent may show outside its field.
#include <gtest/gtest.h>

#include "Toolkit.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <set>

#include "ControlSet.h"
#include "HealthyUnit.h"
#include "MemorySerial.h"
#include "app/Demo_Main.h"
#include "unit/ReplyText.h"
#include "platform/vcl/Dialogs.h"

using vcl::String;

namespace {

// The unit: answers like a QM5 most of the time, otherwise anything.
class Unit {
public:
    Unit(rig::MemorySerial& port, std::mt19937& rng) : port_(port), rng_(rng) {
        port_.OnLine = [this](const std::string& line) { Answer(line); };
    }

private:
    std::string Good(const std::string& line) {
        const TUnitCommand* command = rig::FindUnitCommand(line);
        if (!command)
            return Garbage(7); // not one the window sends: anything
        if (command->Acknowledgement)
            return command->Acknowledgement;
        if (command->Id == ucIdentity)
            return kUnitIdentity;
        if (command->Id == ucReadFrequency) {
            // Now and then a code the unit does not have.
            const std::size_t pick = rng_() % (kFrequencyCount + 1);
            return std::string("F") + (pick < std::size_t(kFrequencyCount) ? kUnitFrequencies[pick].Code : 'B');
        }
        return Garbage(std::size_t(command->ReplyLength)); // the version text and the readings
    }
    std::string Garbage(size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i)
            s += rng_() % 2 ? char('0' + rng_() % 10) : char(rng_() % 256);
        return s;
    }
    void Answer(const std::string& line) {
        std::string reply = Good(line);
        int shape = int(rng_() % 20);
        if (shape == 0)
            return; // silent
        if (shape == 1)
            reply = reply.substr(0, rng_() % (reply.size() + 1));
        if (shape == 2)
            reply += Garbage(1 + rng_() % 4);
        if (shape == 3)
            reply = Garbage(rng_() % 10);
        reply += '\r';
        std::uint32_t delay = shape == 4 ? std::uint32_t(rng_() % 150) : std::uint32_t(rng_() % 5);
        port_.Deliver(delay, reply);
        if (rng_() % 60 == 0)
            port_.HangUpAfter(std::uint32_t(rng_() % 80));
    }
    rig::MemorySerial& port_;
    std::mt19937& rng_;
};

// The code points of UTF-8 text, or nothing when it is not valid UTF-8.
std::optional<std::u32string> CodePoints(const String& text) {
    std::u32string out;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        const int extra = lead < 0x80             ? 0
                          : (lead & 0xE0) == 0xC0 ? 1
                          : (lead & 0xF0) == 0xE0 ? 2
                          : (lead & 0xF8) == 0xF0 ? 3
                                                  : -1;
        if (extra < 0 || i + std::size_t(extra) >= text.size())
            return std::nullopt;
        char32_t c = extra == 0 ? lead : char32_t(lead & (0x3F >> extra));
        for (int k = 1; k <= extra; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + std::size_t(k)]);
            if ((next & 0xC0) != 0x80)
                return std::nullopt;
            c = (c << 6) | (next & 0x3F);
        }
        out += c;
        i += std::size_t(extra) + 1;
    }
    return out;
}

// A reply as shown: at most `length` visible characters of its own, none a
// control or format character, none a replacement for a broken byte.
bool Shown(const String& text, int length) {
    const std::optional<std::u32string> chars = CodePoints(text);
    if (!chars || chars->size() > std::size_t(length))
        return false;
    for (char32_t c : *chars)
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || c == 0xFFFD || (c >= 0x200B && c <= 0x200F) ||
            c == 0x2028 || c == 0x2029 || c == 0xFEFF)
            return false;
    return true;
}

bool StatusIsTheProgramsOwn(const String& status) {
    static const std::set<String> fixed = {"COM番号を選んで接続確認して下さい",
                                           "COMポートが開けません ...",
                                           "QM5 ユニット 接続エラー",
                                           "計測周波数読出し完了 ...",
                                           "計測周波数の読出しエラーです ...",
                                           "計測周波数の選択エラーです ...",
                                           "計測周波数変更完了 ...",
                                           "書込みコマンドエラー(2) ...",
                                           "計測開始...",
                                           "計測停止...",
                                           "QM5 データ取得エラーです",
                                           "ピーク最大値取得エラーです",
                                           "ピーク最小値取得エラーです",
                                           "ゼロシフト設定",
                                           "ゼロシフト設定指令エラーです",
                                           "ゼロシフト解除",
                                           "ゼロシフト解除指令エラーです",
                                           "ピークホールドリセット",
                                           "ピークホールド開始",
                                           "ピークホールド停止",
                                           "ピークホールド指令エラーです"};
    // The unit's own text follows the confirmation: four characters at most.
    static const String confirmed = "QM5 ユニット接続確認できました : ";
    return fixed.count(status) ||
           (status.compare(0, confirmed.size(), confirmed) == 0 && Shown(status.substr(confirmed.size()), 4));
}

} // namespace

TEST(WindowFuzz, EveryActionLeavesAConsistentWindow) {
    vcl::Application->Initialize();
    int boxes = 0;
    vcl::SetMessageBoxHandler([&](const String&, const String&, unsigned) {
        ++boxes;
        return vcl::mrOk;
    });
    rig::MemorySerial port;
    const char* seedText = std::getenv("QM5_FUZZ_SEED");
    const unsigned seed = seedText ? unsigned(std::strtoul(seedText, nullptr, 10)) : 5150;
    std::mt19937 rng(seed);
    Unit unit(port, rng);

    auto newWindow = [] {
        vcl::Application->CreateForm(FormMain);
        FormMain->Timer1->OnTimer = nullptr; // ticks are driven below, on the virtual clock
    };
    newWindow();

    // What a user can do, and whether the control for it is enabled now.
    struct Action {
        const char* name;
        std::function<bool()> enabled;
        std::function<void()> run;
    };
    auto button = [](vcl::TButton* TFormMain::*b, void (TFormMain::*handler)(vcl::TObject*)) {
        return std::make_pair([b] { return (FormMain->*b)->Enabled.Get(); },
                              [handler] { (FormMain->*handler)(nullptr); });
    };
    std::vector<Action> actions;
    auto add = [&](const char* name, auto pair) { actions.push_back({name, pair.first, pair.second}); };
    add("check", button(&TFormMain::CheckBtn, &TFormMain::CheckBtnClick));
    add("start/stop", button(&TFormMain::ButtonStart, &TFormMain::ButtonStartClick));
    add("read frequency", button(&TFormMain::ButtonReadSetting, &TFormMain::ButtonReadSettingClick));
    add("shift on", button(&TFormMain::ButtonShiftON, &TFormMain::ButtonShiftONClick));
    add("shift off", button(&TFormMain::ButtonShiftOFF, &TFormMain::ButtonShiftOFFClick));
    add("peak hold on", button(&TFormMain::ButtonPeakHoldON, &TFormMain::ButtonPeakHoldONClick));
    add("peak hold off", button(&TFormMain::ButtonPeakHoldOFF, &TFormMain::ButtonPeakHoldOFFClick));
    add("peak reset", button(&TFormMain::ButtonPeakHoldReset, &TFormMain::ButtonPeakHoldResetClick));
    actions.push_back({"write frequency", [] { return FormMain->ButtonWriteSetting->Enabled.Get(); },
                       [&] {
                           FormMain->ComboSPS->ItemIndex = int(rng() % 13) - 1;
                           FormMain->ButtonWriteSettingClick(nullptr);
                       }});
    actions.push_back({"tick", [] { return FormMain->Timer1->Enabled.Get(); }, [] { FormMain->Timer1Timer(nullptr); }});
    actions.push_back({"rate", [] { return FormMain->CheckBox1->Enabled.Get(); },
                       [] { FormMain->CheckBox1->Checked = !FormMain->CheckBox1->Checked; }});
    actions.push_back({"port", [] { return FormMain->ComboCOM->Enabled.Get(); },
                       [&] { FormMain->ComboCOM->ItemIndex = rng() % 4 ? 2 : 3; }});

    int checks = 0;
    bool closed = false;
    for (int step = 0; step < 20000; ++step) {
        // Unplugged now and then; plugged in again once nothing holds it.
        if (port.HungUp && !port.OpenNow() && rng() % 3 == 0)
            port.HungUp = false;
        port.Present = true;

        const Action& a = actions[rng() % actions.size()];
        if (!a.enabled())
            continue;
        SCOPED_TRACE(std::string("step ") + std::to_string(step) + " " + a.name + ", seed " + std::to_string(seed));
        // Sometimes a second click lands while this action waits for the unit.
        if (rng() % 4 == 0) {
            const Action& nested = actions[rng() % (actions.size() - 1)]; // not a tick: ticks never nest
            port.RunAfter(std::uint32_t(rng() % 120), [&nested, &closed] {
                if (!closed && nested.enabled()) // a closed window takes no clicks
                    nested.run();
            });
        }
        bool quit = rng() % 500 == 0;
        closed = quit;
        std::uint32_t start = rig::MemorySerial::Now();
        if (quit)
            FormMain->QuitBtnClick(nullptr);
        else
            a.run();
        std::uint32_t took = rig::MemorySerial::Now() - start;
        EXPECT_LE(took, 1000u) << "an action kept the window waiting";

        // Let whatever is still scheduled happen (late bytes, nested clicks
        // that did not find a wait).
        for (int settle = 0; settle < 4; ++settle)
            port.Pass(50);

        String set = ControlSet();
        bool timer = FormMain->Timer1->Enabled;
        bool open = FormMain->CommPort && FormMain->CommPort->Connected();
        if (set == "Idle") {
            EXPECT_FALSE(FormMain->UnitConnected);
            EXPECT_FALSE(timer);
        } else if (set == "Connected") {
            EXPECT_TRUE(FormMain->UnitConnected);
            EXPECT_FALSE(timer);
            EXPECT_TRUE(open || quit);
        } else if (set == "Measuring") {
            EXPECT_TRUE(FormMain->UnitConnected);
            EXPECT_TRUE(timer);
            EXPECT_TRUE(open || quit);
        } else {
            ADD_FAILURE() << "the window is left in " << set;
        }
        ++checks;

        String status = FormMain->EditStatus->Text;
        EXPECT_TRUE(StatusIsTheProgramsOwn(status)) << status;
        String com = FormMain->EditCom->Text;
        EXPECT_TRUE(com == "---" || com == "COM3 /115.2k baud" || com == "COM3 /38.4k baud" ||
                    com == "COM4 /115.2k baud" || com == "COM4 /38.4k baud")
            << com;
        for (vcl::TEdit* reading : {FormMain->EditMain, FormMain->EditMax, FormMain->EditMin}) {
            String text = reading->Text;
            EXPECT_TRUE(text == "---" || Shown(text, 7)) << text;
        }
        if (quit) {
            EXPECT_FALSE(open && FormMain->CommPort->Connected()) << "quit leaves the port open";
            vcl::Application->DestroyForms();
            newWindow();
        }
    }
    EXPECT_LE(port.LongestWait, 1001u);
    EXPECT_GT(checks, 5000) << "too few actions were possible to say much";
    vcl::Application->DestroyForms();
}

#include "app/Demo_Main.h"

#include <type_traits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "unit/ReplyText.h"
#include "unit/UnitExchange.h"
#include "ports/PortAssign.h"
#include "platform/vcl/Dialogs.h"

using vcl::mbIconError;
using vcl::mbOK;
using vcl::ShowMessageBox;
using vcl::TEdit;
using vcl::TObject;

TFormMain* FormMain = nullptr;

namespace {

// A control-enable set: on or off for each control that the sets switch, in
// the order they are switched. QuitBtn, ComboSPS, the edits, labels and group
// boxes stay enabled in every state.
struct TControlSet {
    bool ComboCOM = false;
    bool ButtonWriteSetting = false;
    bool ButtonReadSetting = false;
    bool ButtonPeakHoldON = false;
    bool ButtonPeakHoldOFF = false;
    bool ButtonPeakHoldReset = false;
    bool ButtonShiftON = false;
    bool ButtonShiftOFF = false;
    bool CheckBtn = false;
    bool CheckBox1 = false;
    bool ButtonStart = false;
};

// Why the driver's port did not open, in qm5ctl's words. With QM5_DEBUG set
// in the environment it also goes to stderr for whoever looks into it.
std::string OpenFailure(const std::string& port, const TSerialPortDriver& driver) {
    const std::string line = platform::OpenFailureLine(port, platform::TPortName::OfCom(unsigned(driver.Port())),
                                                       driver.OpenError(), driver.SettingsFailure());
    static const bool debug = std::getenv("QM5_DEBUG") != nullptr;
    if (debug)
        std::fprintf(stderr, "qm5: %s\n", line.c_str());
    return line;
}

void ApplyControlSet(TFormMain* f, const TControlSet& set) {
    f->ComboCOM->Enabled = set.ComboCOM;
    f->ButtonWriteSetting->Enabled = set.ButtonWriteSetting;
    f->ButtonReadSetting->Enabled = set.ButtonReadSetting;
    f->ButtonPeakHoldON->Enabled = set.ButtonPeakHoldON;
    f->ButtonPeakHoldOFF->Enabled = set.ButtonPeakHoldOFF;
    f->ButtonPeakHoldReset->Enabled = set.ButtonPeakHoldReset;
    f->ButtonShiftON->Enabled = set.ButtonShiftON;
    f->ButtonShiftOFF->Enabled = set.ButtonShiftOFF;
    f->CheckBtn->Enabled = set.CheckBtn;
    f->CheckBox1->Enabled = set.CheckBox1;
    f->ButtonStart->Enabled = set.ButtonStart;
}

// A font as designed: what it sets; the rest comes from the parent.
struct TFontDesign {
    const char* Name; // nullptr: the parent's face
    int Height;
    bool Bold;
};

const TFontDesign kValueFont{"ＭＳ ゴシック", 37, true};
const TFontDesign kLabelFont{nullptr, 21, false};
const TFontDesign kPeakFont{nullptr, 24, false};

// One control as designed: where it sits, its font, what it says.
struct TControlDesign {
    void (*Make)(TFormMain* form, const TControlDesign& design); // creates it into its field of the form
    const char* Name;
    vcl::TGroupBox* TFormMain::*Parent; // nullptr: on the form itself
    int Left, Top, Width, Height;
    const TFontDesign* Font; // nullptr: the parent's
    const char* Caption;     // a caption, or an edit's or combo box's text; nullptr for none
};

// Creates a control of the type of `Field` and places it as `design` says.
template <auto Field> void Make(TFormMain* form, const TControlDesign& design) {
    using TKind = std::remove_pointer_t<std::remove_reference_t<decltype(form->*Field)>>;
    auto* control = new TKind(form);
    form->*Field = control;
    control->Name = design.Name;
    control->Parent = design.Parent ? static_cast<vcl::TWinControl*>(form->*design.Parent) : form;
    control->SetBounds(design.Left, design.Top, design.Width, design.Height);
    if (design.Caption) {
        if constexpr (requires { control->Caption; })
            control->Caption = design.Caption;
        else
            control->Text = design.Caption;
    }
    if constexpr (std::is_same_v<TKind, vcl::TButton>)
        control->TabStop = false; // only ButtonStart is a tab stop among the buttons
    if (const TFontDesign* font = design.Font) {
        if (font->Name)
            control->Font->Name = font->Name;
        control->Font->Height = font->Height;
        if (font->Bold)
            control->Font->Bold = true;
    }
}

using T = TFormMain; // short for the table

// The window's controls in design order, which is also the tab order within
// each parent. Aligned as a table, which the formatter would undo.
// clang-format off
const TControlDesign kDesign[] = {
    // control                      name                   parent         left top  w    h    font         caption or text
    {Make<&T::QuitBtn>,             "QuitBtn",             nullptr,       532, 264, 75,  25,  nullptr,     "終了"},
    {Make<&T::CheckBtn>,            "CheckBtn",            nullptr,       532, 88,  75,  25,  nullptr,     "接続確認"},
    {Make<&T::ComboCOM>,            "ComboCOM",            nullptr,       532, 60,  73,  20,  nullptr,     nullptr},
    {Make<&T::EditStatus>,          "EditStatus",          nullptr,       24,  16,  241, 20,  nullptr,     "Status"},
    {Make<&T::CheckBox1>,           "CheckBox1",           nullptr,       528, 32,  81,  17,  nullptr,     "38.4k Baud"},
    {Make<&T::EditCom>,             "EditCom",             nullptr,       272, 16,  137, 20,  nullptr,     "Com"},
    {Make<&T::ButtonStart>,         "ButtonStart",         nullptr,       532, 120, 75,  25,  nullptr,     "計測開始"},
    {Make<&T::EditMain>,            "EditMain",            nullptr,       59,  56,  161, 41,  &kValueFont, "050000"},
    {Make<&T::GroupBox1>,           "GroupBox1",           nullptr,       24,  120, 209, 65,  nullptr,     "一時的ゼロシフト"},
    {Make<&T::ButtonShiftON>,       "ButtonShiftON",       &T::GroupBox1, 24,  24,  75,  25,  nullptr,     "シフトON"},
    {Make<&T::ButtonShiftOFF>,      "ButtonShiftOFF",      &T::GroupBox1, 110, 24,  75,  25,  nullptr,     "シフト解除"},
    {Make<&T::GroupBox2>,           "GroupBox2",           nullptr,       24,  208, 209, 81,  nullptr,     "計測周波数"},
    {Make<&T::ButtonReadSetting>,   "ButtonReadSetting",   &T::GroupBox2, 120, 16,  75,  25,  nullptr,     "読出し"},
    {Make<&T::ButtonWriteSetting>,  "ButtonWriteSetting",  &T::GroupBox2, 120, 48,  75,  25,  nullptr,     "設定"},
    {Make<&T::ComboSPS>,            "ComboSPS",            &T::GroupBox2, 24,  32,  81,  20,  nullptr,     "ComboSPS"},
    {Make<&T::GroupBox3>,           "GroupBox3",           nullptr,       248, 208, 257, 81,  nullptr,     "ピークホールド"},
    {Make<&T::ButtonPeakHoldON>,    "ButtonPeakHoldON",    &T::GroupBox3, 16,  32,  67,  25,  nullptr,     "開始"},
    {Make<&T::ButtonPeakHoldOFF>,   "ButtonPeakHoldOFF",   &T::GroupBox3, 94,  32,  67,  25,  nullptr,     "停止"},
    {Make<&T::ButtonPeakHoldReset>, "ButtonPeakHoldReset", &T::GroupBox3, 174, 32,  67,  25,  nullptr,     "リセット"},
    {Make<&T::GroupBox4>,           "GroupBox4",           nullptr,       248, 64,  257, 121, nullptr,     "ピーク値"},
    {Make<&T::Label1>,              "Label1",              &T::GroupBox4, 16,  32,  63,  21,  &kLabelFont, "最大値"},
    {Make<&T::Label2>,              "Label2",              &T::GroupBox4, 16,  80,  63,  21,  &kLabelFont, "最小値"},
    {Make<&T::EditMax>,             "EditMax",             &T::GroupBox4, 96,  24,  153, 32,  &kPeakFont,  "EditMax"},
    {Make<&T::EditMin>,             "EditMin",             &T::GroupBox4, 96,  72,  153, 32,  &kPeakFont,  "EditMin"},
};
// clang-format on

} // namespace

TFormMain::TFormMain(vcl::TComponent* Owner) : vcl::TForm(Owner) {
    CreateControls();
    BindEvents();
}

void TFormMain::CreateControls() {
    Name = "FormMain";
    Caption = "QM5 Demo";
    BorderStyle = vcl::bsDialog;
    ClientWidth = 629;
    ClientHeight = 320;
    Font->Name = "ＭＳ Ｐゴシック";
    Font->Height = 12;

    for (const TControlDesign& design : kDesign)
        design.Make(this, design);

    // What the table does not hold: how the controls behave.
    ComboCOM->Style = vcl::csDropDownList;
    for (int n = 1; n <= 20; ++n)
        ComboCOM->Items->Add("COM" + std::to_string(n));
    EditCom->ReadOnly = true;
    ButtonStart->TabStop = true;
    EditMain->ReadOnly = true;
    EditMain->AutoSelect = false;
    ComboSPS->Style = vcl::csDropDown;
    for (const TUnitFrequency& frequency : kUnitFrequencies)
        ComboSPS->Items->Add(frequency.Name);
    // Screen readers announce the fields by their labels.
    Label1->FocusControl = EditMax;
    Label2->FocusControl = EditMin;

    Timer1 = new vcl::TTimer(this);
    Timer1->Enabled = false;
}

void TFormMain::BindEvents() {
    OnCreate = vcl::Handler(this, &TFormMain::FormCreate);
    OnDestroy = vcl::Handler(this, &TFormMain::FormDestroy);
    QuitBtn->OnClick = vcl::Handler(this, &TFormMain::QuitBtnClick);
    CheckBtn->OnClick = vcl::Handler(this, &TFormMain::CheckBtnClick);
    ButtonStart->OnClick = vcl::Handler(this, &TFormMain::ButtonStartClick);
    ButtonShiftON->OnClick = vcl::Handler(this, &TFormMain::ButtonShiftONClick);
    ButtonShiftOFF->OnClick = vcl::Handler(this, &TFormMain::ButtonShiftOFFClick);
    ButtonReadSetting->OnClick = vcl::Handler(this, &TFormMain::ButtonReadSettingClick);
    ButtonWriteSetting->OnClick = vcl::Handler(this, &TFormMain::ButtonWriteSettingClick);
    ButtonPeakHoldON->OnClick = vcl::Handler(this, &TFormMain::ButtonPeakHoldONClick);
    ButtonPeakHoldOFF->OnClick = vcl::Handler(this, &TFormMain::ButtonPeakHoldOFFClick);
    ButtonPeakHoldReset->OnClick = vcl::Handler(this, &TFormMain::ButtonPeakHoldResetClick);
    Timer1->OnTimer = vcl::Handler(this, &TFormMain::Timer1Timer);
    ComboCOM->OnDropDown = vcl::Handler(this, &TFormMain::ComboCOMDropDown);
}

void TFormMain::FormCreate(vcl::TObject* /*Sender*/) {
    ComboCOM->ItemIndex = 2; // COM3
    UpdatePortHints();
    ComboSPS->ItemIndex = 0; // 5Hz
    CheckBox1->Checked = false;

    EditStatus->Text = "COM番号を選んで接続確認して下さい";

    PortText.clear();
    BaudText.clear();
    EditCom->Text = "---";

    SetIdleControls();

    EditMain->Text = "---";
    EditMax->Text = "---";
    EditMin->Text = "---";

    // Centred on the primary display, by the outer size of the window.
    Top = (vcl::Screen->Height - Height) / 2;
    Left = (vcl::Screen->Width - Width) / 2;

    Timer1->Enabled = false;
    UnitConnected = false;
    PeakHoldActive = false;
}

void TFormMain::FormDestroy(vcl::TObject* /*Sender*/) {
    // Deleting the driver disconnects it, which closes the port.
    if (CommPort) {
        TSerialPortDriver::Dispose(CommPort);
        CommPort = nullptr;
    }
}

void TFormMain::QuitBtnClick(vcl::TObject* /*Sender*/) {
    // Also ends a read that is waiting for the unit's reply.
    if (CommPort)
        CommPort->Disconnect();
    Close();
}

// Every control not named in a set is off in it.
void TFormMain::SetIdleControls() {
    ApplyControlSet(this, {.ComboCOM = true, .CheckBtn = true, .CheckBox1 = true});
}

void TFormMain::SetConnectedControls() {
    ApplyControlSet(this, {.ButtonWriteSetting = true,
                           .ButtonReadSetting = true,
                           .ButtonPeakHoldON = true,
                           .ButtonPeakHoldOFF = true,
                           .ButtonPeakHoldReset = true,
                           .ButtonShiftON = true,
                           .ButtonShiftOFF = true,
                           .ButtonStart = true});
}

void TFormMain::SetMeasuringControls() {
    ApplyControlSet(this, {.ButtonPeakHoldON = true,
                           .ButtonPeakHoldOFF = true,
                           .ButtonPeakHoldReset = true,
                           .ButtonShiftON = true,
                           .ButtonShiftOFF = true,
                           .ButtonStart = true});
}

void TFormMain::SetBusyControls() {
    ApplyControlSet(this, {});
}

void TFormMain::ClosePort() {
    if (CommPort) {
        TSerialPortDriver* port = CommPort;
        CommPort = nullptr;
        port->Disconnect(); // ends a pending read of it at once
        TSerialPortDriver::Dispose(port);
    }
    UnitConnected = false;
}

// ---------------------------------------------------------------------------
// Unit exchanges

bool TFormMain::QueryUnit(TUnitCommandId command, std::string& reply) {
    return ::QueryUnit(CommPort, UnitCommand(command), reply);
}

bool TFormMain::CommandUnit(TUnitCommandId command, std::string_view argument) {
    return ::CommandUnit(CommPort, UnitCommand(command), argument);
}

// ---------------------------------------------------------------------------
// Connection check

void TFormMain::UpdatePortHints() {
    for (int i = 0; i < ComboCOM->Items->Count; ++i)
        ComboCOM->SetItemHint(i, platform::DescribePort(unsigned(i + 1)));
}

void TFormMain::ComboCOMDropDown(TObject* /*Sender*/) {
    // An adapter plugged in since the last look gets its number now.
    platform::AssignAdapterPorts();
    UpdatePortHints();
}

void TFormMain::SelectPort() {
    CommPort->SetPort(TPortNumber(ComboCOM->ItemIndex + 1));
    PortText = "COM" + std::to_string(unsigned(CommPort->Port()));
}

void TFormMain::SelectBaudRate() {
    if (CheckBox1->Checked) {
        CommPort->SetBaudRate(br38400);
        BaudText = "38.4k baud";
    } else {
        CommPort->SetBaudRate(br115200);
        BaudText = "115.2k baud";
    }
}

void TFormMain::CheckBtnClick(TObject* /*Sender*/) {
    SetBusyControls();
    UnitConnected = false;
    EditStatus->Hint = ""; // the reason of a port that did not open, until the next check
    if (CommPort)
        ClosePort();
    try {
        CommPort = new TSerialPortDriver(this);
    } catch (...) {
        CommPort = nullptr;
        ShowMessageBox("致命的なエラーです:TSerialPortDriver", "QM5 Demo", mbIconError | mbOK);
        SetIdleControls();
        return;
    }
    SelectPort();
    SelectBaudRate();
    // An adapter plugged in since the last look gets its COM number first.
    platform::AssignAdapterPorts();
    if (!CommPort->Connect()) {
        EditStatus->Text = "COMポートが開けません ...";
        // The words stay as they are; the reason is the field's tooltip.
        EditStatus->Hint = OpenFailure(PortText, *CommPort);
        ClosePort();
        SetIdleControls();
        return;
    }
    EditCom->Text = PortText + " /" + BaudText;
    CommPort->FlushBuffers(true, true);

    std::string reply;
    bool confirmed = CommandUnit(ucPresence) && QueryUnit(ucIdentity, reply) && reply == kUnitIdentity &&
                     QueryUnit(ucVersion, reply);
    if (!confirmed) {
        EditStatus->Text = "QM5 ユニット 接続エラー";
        ClosePort();
        ShowMessageBox("QM5 ユニットが確認できません", "QM5 Demo", mbIconError | mbOK);
        SetIdleControls();
        return;
    }
    EditStatus->Text = "QM5 ユニット接続確認できました : " + ReplyText(reply.c_str());
    ButtonStart->Caption = "計測開始";
    SetConnectedControls();
    UnitConnected = true;
}

// ---------------------------------------------------------------------------
// Measurement frequency

bool TFormMain::ReadFrequency() {
    std::string reply;
    if (!QueryUnit(ucReadFrequency, reply))
        return false;
    std::optional<int> position = FrequencyPositionOfReply(reply);
    if (!position)
        return false;
    ComboSPS->ItemIndex = *position;
    return true;
}

bool TFormMain::WriteFrequency(int position) {
    if (position < 0 || position >= kFrequencyCount)
        return false;
    return CommandUnit(ucSetFrequency, std::string(1, FrequencyCode(position)));
}

void TFormMain::ButtonReadSettingClick(TObject* /*Sender*/) {
    SetBusyControls();
    if (ReadFrequency()) {
        EditStatus->Text = "計測周波数読出し完了 ...";
        SetConnectedControls();
    } else {
        EditStatus->Text = "計測周波数の読出しエラーです ...";
        UnitConnected = false;
        PeakHoldActive = false;
        SetIdleControls();
    }
}

void TFormMain::ButtonWriteSettingClick(TObject* /*Sender*/) {
    int position = ComboSPS->ItemIndex;
    if (position < 0 || position >= kFrequencyCount) {
        EditStatus->Text = "計測周波数の選択エラーです ...";
        return;
    }
    SetBusyControls();
    if (WriteFrequency(position)) {
        EditStatus->Text = "計測周波数変更完了 ...";
        SetConnectedControls();
    } else {
        EditStatus->Text = "書込みコマンドエラー(2) ...";
        UnitConnected = false;
        PeakHoldActive = false;
        SetIdleControls();
    }
}

// ---------------------------------------------------------------------------
// Measurement polling

void TFormMain::ButtonStartClick(TObject* /*Sender*/) {
    // The caption is the measuring state.
    if (ButtonStart->Caption == "計測開始") {
        if (StartMeasurement())
            SetMeasuringControls();
        else
            SetIdleControls();
    } else if (ButtonStart->Caption == "計測停止") {
        StopMeasurement();
        SetConnectedControls();
    }
}

bool TFormMain::StartMeasurement() {
    if (!ReadFrequency()) {
        EditStatus->Text = "計測周波数の読出しエラーです ...";
        UnitConnected = false;
        PeakHoldActive = false;
        // Not measuring, also not by a start clicked while the unit was asked.
        StopPollTimer();
        return false;
    }
    // A click handled while the unit was asked may have dropped the
    // connection (a failed command): then there is nothing to measure.
    if (!UnitConnected) {
        StopPollTimer();
        return false;
    }
    EditStatus->Text = "計測開始...";
    ButtonStart->Caption = "計測停止";
    StartPollTimer();
    return true;
}

void TFormMain::StopMeasurement() {
    StopPollTimer();
    PeakHoldActive = false;
    EditStatus->Text = "計測停止...";
    ButtonStart->Caption = "計測開始";
}

void TFormMain::StartPollTimer() {
    Timer1->Enabled = false;
    Timer1->Interval = kPollIntervalMs;
    Timer1->Enabled = true;
}

void TFormMain::StopPollTimer() {
    Timer1->Enabled = false;
}

void TFormMain::Timer1Timer(TObject* /*Sender*/) {
    if (!UnitConnected) {
        Timer1->Enabled = false;
        return;
    }
    if (!ReadValue()) {
        DropConnection();
        EditStatus->Text = "QM5 データ取得エラーです";
        return;
    }
    if (PeakHoldActive) {
        if (!ReadPeakMax()) {
            DropConnection();
            EditStatus->Text = "ピーク最大値取得エラーです";
            return;
        }
        if (!ReadPeakMin()) {
            DropConnection();
            EditStatus->Text = "ピーク最小値取得エラーです";
        }
    }
}

bool TFormMain::ReadReading(TUnitCommandId command, TEdit* field) {
    std::string reply;
    if (QueryUnit(command, reply)) {
        field->Text = ReplyText(reply.c_str());
        return true;
    }
    field->Text = "---";
    return false;
}

bool TFormMain::ReadValue() {
    return ReadReading(ucValue, EditMain);
}
bool TFormMain::ReadPeakMax() {
    return ReadReading(ucPeakMax, EditMax);
}
bool TFormMain::ReadPeakMin() {
    return ReadReading(ucPeakMin, EditMin);
}

void TFormMain::DropConnection() {
    UnitConnected = false;
    Timer1->Enabled = false;
    ClosePort();
    SetIdleControls();
}

// ---------------------------------------------------------------------------
// Zero shift and peak hold

// Sends a setting command with the measuring ticks paused around it. On
// success `effect` runs before or after the status as the command needs, and
// the ticks go on as before; a failure ends in Idle with the timer off.
void TFormMain::RunUnitCommand(TUnitCommandId command, const char* doneStatus, const char* errorStatus,
                               const std::function<void()>& before, const std::function<void()>& after) {
    bool wasRunning = Timer1->Enabled;
    if (wasRunning)
        Timer1->Enabled = false;
    if (CommandUnit(command)) {
        if (before)
            before();
        EditStatus->Text = doneStatus;
        if (after)
            after();
        // The ticks go on as they were (a fresh period), unless a click handled
        // while the unit was asked started or stopped the measurement or
        // dropped the connection: then the measuring state is what it left.
        Timer1->Enabled = UnitConnected && ButtonStart->Caption == "計測停止";
    } else {
        EditStatus->Text = errorStatus;
        UnitConnected = false;
        PeakHoldActive = false;
        SetIdleControls();
        Timer1->Enabled = false;
    }
}

void TFormMain::ButtonShiftONClick(TObject* /*Sender*/) {
    RunUnitCommand(ucZeroShiftOn, "ゼロシフト設定", "ゼロシフト設定指令エラーです");
}

void TFormMain::ButtonShiftOFFClick(TObject* /*Sender*/) {
    RunUnitCommand(ucZeroShiftOff, "ゼロシフト解除", "ゼロシフト解除指令エラーです");
}

void TFormMain::ButtonPeakHoldResetClick(TObject* /*Sender*/) {
    RunUnitCommand(ucPeakHoldReset, "ピークホールドリセット", "ピークホールド指令エラーです", nullptr, [this] {
        EditMax->Text = "---";
        EditMin->Text = "---";
    });
}

void TFormMain::ButtonPeakHoldONClick(TObject* /*Sender*/) {
    RunUnitCommand(ucPeakHoldStart, "ピークホールド開始", "ピークホールド指令エラーです",
                   [this] { PeakHoldActive = true; });
}

void TFormMain::ButtonPeakHoldOFFClick(TObject* /*Sender*/) {
    RunUnitCommand(ucPeakHoldStop, "ピークホールド停止", "ピークホールド指令エラーです",
                   [this] { PeakHoldActive = false; });
}

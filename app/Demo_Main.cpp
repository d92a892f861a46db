#include "app/Demo_Main.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/ReplyText.h"
#include "app/UnitExchange.h"
#include "platform/PortAssign.h"
#include "platform/SerialIo.h"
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

// With QM5_DEBUG set in the environment, why a port did not open goes to
// stderr for whoever looks into it; the user sees the status line only.
void NoteOpenFailure(const std::string& port) {
    static const bool debug = std::getenv("QM5_DEBUG") != nullptr;
    const platform::TOpenError error = platform::SerialIo().LastOpenError();
    if (debug && error.Kind != platform::TOpenFailure::None)
        std::fprintf(stderr, "qm5: cannot open %s (%s): %s\n", port.c_str(), error.Device.c_str(),
                     platform::OpenFailureText(error).c_str());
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

void Place(vcl::TControl* control, const char* name, vcl::TWinControl* parent, int left, int top, int width,
           int height) {
    control->Name = name;
    control->Parent = parent;
    control->SetBounds(left, top, width, height);
}

vcl::TButton* MakeButton(TFormMain* form, const char* name, vcl::TWinControl* parent, int left, int top, int width,
                         const char* caption) {
    auto* button = new vcl::TButton(form);
    Place(button, name, parent, left, top, width, 25);
    button->Caption = caption;
    button->TabStop = false; // only ButtonStart is a tab stop among the buttons
    return button;
}

vcl::TGroupBox* MakeGroupBox(TFormMain* form, const char* name, int left, int top, int width, int height,
                             const char* caption) {
    auto* box = new vcl::TGroupBox(form);
    Place(box, name, form, left, top, width, height);
    box->Caption = caption;
    return box;
}

vcl::TEdit* MakeEdit(TFormMain* form, const char* name, vcl::TWinControl* parent, int left, int top, int width,
                     int height, const char* text) {
    auto* edit = new vcl::TEdit(form);
    Place(edit, name, parent, left, top, width, height);
    edit->Text = text;
    return edit;
}

vcl::TLabel* MakeLabel(TFormMain* form, const char* name, vcl::TWinControl* parent, int left, int top,
                       const char* caption) {
    auto* label = new vcl::TLabel(form);
    Place(label, name, parent, left, top, 63, 21);
    label->Caption = caption;
    label->Font->Height = 21;
    return label;
}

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

    // In design order, which is also the tab order within each parent.
    QuitBtn = MakeButton(this, "QuitBtn", this, 532, 264, 75, "終了");
    CheckBtn = MakeButton(this, "CheckBtn", this, 532, 88, 75, "接続確認");

    ComboCOM = new vcl::TComboBox(this);
    Place(ComboCOM, "ComboCOM", this, 532, 60, 73, 20);
    ComboCOM->Style = vcl::csDropDownList;
    for (int n = 1; n <= 20; ++n)
        ComboCOM->Items->Add("COM" + std::to_string(n));

    EditStatus = MakeEdit(this, "EditStatus", this, 24, 16, 241, 20, "Status");

    CheckBox1 = new vcl::TCheckBox(this);
    Place(CheckBox1, "CheckBox1", this, 528, 32, 81, 17);
    CheckBox1->Caption = "38.4k Baud";

    EditCom = MakeEdit(this, "EditCom", this, 272, 16, 137, 20, "Com");
    EditCom->ReadOnly = true;

    ButtonStart = MakeButton(this, "ButtonStart", this, 532, 120, 75, "計測開始");
    ButtonStart->TabStop = true;

    EditMain = MakeEdit(this, "EditMain", this, 59, 56, 161, 41, "050000");
    EditMain->ReadOnly = true;
    EditMain->AutoSelect = false;
    EditMain->Font->Name = "ＭＳ ゴシック";
    EditMain->Font->Height = 37;
    EditMain->Font->Bold = true;

    GroupBox1 = MakeGroupBox(this, "GroupBox1", 24, 120, 209, 65, "一時的ゼロシフト");
    ButtonShiftON = MakeButton(this, "ButtonShiftON", GroupBox1, 24, 24, 75, "シフトON");
    ButtonShiftOFF = MakeButton(this, "ButtonShiftOFF", GroupBox1, 110, 24, 75, "シフト解除");

    GroupBox2 = MakeGroupBox(this, "GroupBox2", 24, 208, 209, 81, "計測周波数");
    ButtonReadSetting = MakeButton(this, "ButtonReadSetting", GroupBox2, 120, 16, 75, "読出し");
    ButtonWriteSetting = MakeButton(this, "ButtonWriteSetting", GroupBox2, 120, 48, 75, "設定");
    ComboSPS = new vcl::TComboBox(this);
    Place(ComboSPS, "ComboSPS", GroupBox2, 24, 32, 81, 20);
    ComboSPS->Style = vcl::csDropDown;
    ComboSPS->Text = "ComboSPS";
    for (const char* item :
         {"5Hz", "10Hz", "20Hz", "50Hz", "60Hz", "100Hz", "200Hz", "400Hz", "800Hz", "960Hz", "1200Hz"})
        ComboSPS->Items->Add(item);

    GroupBox3 = MakeGroupBox(this, "GroupBox3", 248, 208, 257, 81, "ピークホールド");
    ButtonPeakHoldON = MakeButton(this, "ButtonPeakHoldON", GroupBox3, 16, 32, 67, "開始");
    ButtonPeakHoldOFF = MakeButton(this, "ButtonPeakHoldOFF", GroupBox3, 94, 32, 67, "停止");
    ButtonPeakHoldReset = MakeButton(this, "ButtonPeakHoldReset", GroupBox3, 174, 32, 67, "リセット");

    GroupBox4 = MakeGroupBox(this, "GroupBox4", 248, 64, 257, 121, "ピーク値");
    Label1 = MakeLabel(this, "Label1", GroupBox4, 16, 32, "最大値");
    Label2 = MakeLabel(this, "Label2", GroupBox4, 16, 80, "最小値");
    EditMax = MakeEdit(this, "EditMax", GroupBox4, 96, 24, 153, 32, "EditMax");
    EditMax->Font->Height = 24;
    EditMin = MakeEdit(this, "EditMin", GroupBox4, 96, 72, 153, 32, "EditMin");
    EditMin->Font->Height = 24;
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

bool TFormMain::QueryUnit(char* command, char* reply, int n, unsigned timeoutMs) {
    return ::QueryUnit(CommPort, command, reply, n, timeoutMs);
}

bool TFormMain::CommandUnit(char* command, const char* expected, unsigned timeoutMs) {
    return ::CommandUnit(CommPort, command, expected, timeoutMs);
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
        NoteOpenFailure(PortText);
        EditStatus->Text = "COMポートが開けません ...";
        ClosePort();
        SetIdleControls();
        return;
    }
    EditCom->Text = PortText + " /" + BaudText;
    CommPort->FlushBuffers(true, true);

    char command[4];
    char reply[8];
    bool confirmed = false;
    std::strcpy(command, "?");
    if (CommandUnit(command, "OK", 50)) {
        std::strcpy(command, "U?");
        if (QueryUnit(command, reply, 3, 50) && std::memcmp(reply, "QM5", 3) == 0) {
            std::strcpy(command, "V?");
            confirmed = QueryUnit(command, reply, 4, 50);
        }
    }
    if (!confirmed) {
        EditStatus->Text = "QM5 ユニット 接続エラー";
        ClosePort();
        ShowMessageBox("QM5 ユニットが確認できません", "QM5 Demo", mbIconError | mbOK);
        SetIdleControls();
        return;
    }
    EditStatus->Text = "QM5 ユニット接続確認できました : " + ReplyText(reply);
    ButtonStart->Caption = "計測開始";
    SetConnectedControls();
    UnitConnected = true;
}

// ---------------------------------------------------------------------------
// Measurement frequency

bool TFormMain::ReadFrequency() {
    char command[4] = "F?";
    char reply[4];
    if (!QueryUnit(command, reply, 2, 100))
        return false;
    // The second character is the frequency code; the first is not looked at.
    char code = reply[1];
    int position;
    if (code == 'A')
        position = 10;
    else if (code >= '0' && code <= '9')
        position = code - '0';
    else
        return false;
    ComboSPS->ItemIndex = position;
    return true;
}

bool TFormMain::WriteFrequency(int position) {
    if (position < 0 || position > 10)
        return false;
    char command[4] = {'F', position < 10 ? char('0' + position) : 'A', '\0', '\0'};
    return CommandUnit(command, "OK", 50);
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
    if (position < 0 || position > 10) {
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
    Timer1->Interval = 200;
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

bool TFormMain::ReadReading(const char* command, TEdit* field) {
    char line[4];
    char reply[8];
    std::strcpy(line, command);
    if (QueryUnit(line, reply, 7, 50)) {
        field->Text = ReplyText(reply);
        return true;
    }
    field->Text = "---";
    return false;
}

bool TFormMain::ReadValue() {
    return ReadReading("M", EditMain);
}
bool TFormMain::ReadPeakMax() {
    return ReadReading("PP", EditMax);
}
bool TFormMain::ReadPeakMin() {
    return ReadReading("PM", EditMin);
}

void TFormMain::DropConnection() {
    UnitConnected = false;
    Timer1->Enabled = false;
    ClosePort();
    SetIdleControls();
}

// ---------------------------------------------------------------------------
// Zero shift and peak hold

// Sends a two-letter command with the measuring ticks paused around it. On
// success `effect` runs before or after the status as the command needs, and
// the ticks go on as before; a failure ends in Idle with the timer off.
void TFormMain::RunUnitCommand(const char* command, const char* doneStatus, const char* errorStatus,
                               const std::function<void()>& before, const std::function<void()>& after) {
    bool wasRunning = Timer1->Enabled;
    if (wasRunning)
        Timer1->Enabled = false;
    char line[4];
    std::strcpy(line, command);
    if (CommandUnit(line, "OK", 50)) {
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
    RunUnitCommand("ZS", "ゼロシフト設定", "ゼロシフト設定指令エラーです");
}

void TFormMain::ButtonShiftOFFClick(TObject* /*Sender*/) {
    RunUnitCommand("ZR", "ゼロシフト解除", "ゼロシフト解除指令エラーです");
}

void TFormMain::ButtonPeakHoldResetClick(TObject* /*Sender*/) {
    RunUnitCommand("PR", "ピークホールドリセット", "ピークホールド指令エラーです", nullptr, [this] {
        EditMax->Text = "---";
        EditMin->Text = "---";
    });
}

void TFormMain::ButtonPeakHoldONClick(TObject* /*Sender*/) {
    RunUnitCommand("PS", "ピークホールド開始", "ピークホールド指令エラーです", [this] { PeakHoldActive = true; });
}

void TFormMain::ButtonPeakHoldOFFClick(TObject* /*Sender*/) {
    RunUnitCommand("PH", "ピークホールド停止", "ピークホールド指令エラーです", [this] { PeakHoldActive = false; });
}

#pragma once
// TFormMain: the program's only window. It holds the controls the user works
// with, the state of the connection to the unit and the serial driver of that
// connection; the unit operations run as its event handlers.
#include <functional>
#include <string>
#include <string_view>

#include "unit/UnitCommands.h"
#include "platform/vcl/Controls.h"
#include "platform/vcl/ExtCtrls.h"
#include "platform/vcl/Forms.h"
#include "platform/vcl/StdCtrls.h"
#include "serial/SerialDrv.h"

class TFormMain : public vcl::TForm {
public: // controls, owned by the form
    vcl::TButton* QuitBtn;
    vcl::TButton* CheckBtn;
    vcl::TComboBox* ComboCOM;
    vcl::TTimer* Timer1;
    vcl::TEdit* EditStatus;
    vcl::TCheckBox* CheckBox1;
    vcl::TEdit* EditCom;
    vcl::TButton* ButtonStart;
    vcl::TEdit* EditMain;
    vcl::TGroupBox* GroupBox1;
    vcl::TButton* ButtonShiftON;
    vcl::TButton* ButtonShiftOFF;
    vcl::TGroupBox* GroupBox2;
    vcl::TButton* ButtonReadSetting;
    vcl::TButton* ButtonWriteSetting;
    vcl::TComboBox* ComboSPS;
    vcl::TGroupBox* GroupBox3;
    vcl::TButton* ButtonPeakHoldON;
    vcl::TButton* ButtonPeakHoldOFF;
    vcl::TGroupBox* GroupBox4;
    vcl::TEdit* EditMax;
    vcl::TLabel* Label1;
    vcl::TLabel* Label2;
    vcl::TEdit* EditMin;
    vcl::TButton* ButtonPeakHoldReset;

    // Event handlers.
    void QuitBtnClick(vcl::TObject* Sender);
    void FormCreate(vcl::TObject* Sender);
    void FormDestroy(vcl::TObject* Sender);
    void CheckBtnClick(vcl::TObject* Sender);
    void ButtonWriteSettingClick(vcl::TObject* Sender);
    void ButtonReadSettingClick(vcl::TObject* Sender);
    void ButtonShiftONClick(vcl::TObject* Sender);
    void ButtonShiftOFFClick(vcl::TObject* Sender);
    void ButtonPeakHoldResetClick(vcl::TObject* Sender);
    void ButtonPeakHoldONClick(vcl::TObject* Sender);
    void ButtonPeakHoldOFFClick(vcl::TObject* Sender);
    void ButtonStartClick(vcl::TObject* Sender);
    void Timer1Timer(vcl::TObject* Sender);
    void ComboCOMDropDown(vcl::TObject* Sender);

public:                                    // state of the window
    bool UnitConnected = false;            // a connection check has succeeded and nothing failed since
    bool PeakHoldActive = false;           // measuring ticks also read the peak values
    vcl::String BaudText;                  // "38.4k baud" or "115.2k baud"
    vcl::String PortText;                  // "COM" and the driver's port number
    TSerialPortDriver* CommPort = nullptr; // owned; null without a connection attempt

    explicit TFormMain(vcl::TComponent* Owner);

    // The control-enable sets of the connection states.
    void SetIdleControls();
    void SetConnectedControls();
    void SetMeasuringControls();
    void SetBusyControls();

    // Disconnects and drops the driver, if any (deleted once a read of it
    // that is still pending has returned); then not connected.
    void ClosePort();

    // The unit exchanges, on the window's driver, for a command of the set:
    // a query's reply characters in `reply`; a setting's `argument` after its
    // text (the frequency code).
    bool QueryUnit(TUnitCommandId command, std::string& reply);
    bool CommandUnit(TUnitCommandId command, std::string_view argument = {});

    // Each port's tooltip says what it reaches: an adapter, a device, nothing.
    void UpdatePortHints();

    // Connection check.
    void SelectPort();
    void SelectBaudRate();

    // Measurement frequency: the unit's setting as a ComboSPS position.
    bool ReadFrequency();
    bool WriteFrequency(int position);

    // Measurement polling.
    bool StartMeasurement();
    void StopMeasurement();
    void StartPollTimer();
    void StopPollTimer();
    bool ReadValue();
    bool ReadPeakMax();
    bool ReadPeakMin();
    void DropConnection();

private:
    // Builds the controls as designed.
    void CreateControls();
    // Connects the controls' events to the handlers.
    void BindEvents();
    // One reading into its field: the reply as shown, or "---" when it failed.
    bool ReadReading(TUnitCommandId command, vcl::TEdit* field);
    // Zero shift and peak hold: a command with the measuring ticks paused.
    void RunUnitCommand(TUnitCommandId command, const char* doneStatus, const char* errorStatus,
                        const std::function<void()>& before = nullptr, const std::function<void()>& after = nullptr);
};

extern TFormMain* FormMain;

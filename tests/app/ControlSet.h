#pragma once
// Which control-enable set the main window shows; needs no toolkit, so the
// window tests on the in-memory port build for every system.
#include "app/Demo_Main.h"

// Which control-enable set the main window shows, read from the enabled
// states of the eleven controls the sets switch.
inline vcl::String ControlSet() {
    const vcl::TControl* switched[] = {
        FormMain->ComboCOM,         FormMain->ButtonWriteSetting, FormMain->ButtonReadSetting,
        FormMain->ButtonPeakHoldON, FormMain->ButtonPeakHoldOFF,  FormMain->ButtonPeakHoldReset,
        FormMain->ButtonShiftON,    FormMain->ButtonShiftOFF,     FormMain->CheckBtn,
        FormMain->CheckBox1,        FormMain->ButtonStart};
    vcl::String bits;
    for (const vcl::TControl* c : switched)
        bits += c->Enabled.Get() ? '1' : '0';
    if (bits == "10000000110")
        return "Idle";
    if (bits == "01111111001")
        return "Connected";
    if (bits == "00011111001")
        return "Measuring";
    if (bits == "00000000000")
        return "Busy";
    return "mixed " + bits;
}

#pragma once
// Whether the toolkit can reach a display, and making its application object
// without the abort the toolkit ends in when it cannot.
#include <QApplication>

#include <memory>

namespace vcl::qt {

// False when no display is named (no DISPLAY, no WAYLAND_DISPLAY, no
// QT_QPA_PLATFORM) or the named local X server does not accept connections:
// started from an SSH shell or a service, for instance.
bool DisplayReachable();

// Makes the application object. Where the toolkit cannot start at all, it
// prints `failure` (one line) on standard error and ends the process with
// `exitCode` instead of aborting.
std::unique_ptr<QApplication> MakeApplication(int& argc, char** argv, const char* failure, int exitCode);

} // namespace vcl::qt

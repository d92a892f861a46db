#pragma once
// The two exchanges every unit operation is built from. The unit answers a
// command line (the command and CR) with a fixed-length text and one
// line-end byte. Both purge the queues first, make one attempt and report
// only success or failure.
#include "serial/SerialDrv.h"

// Sends `command` (NUL-terminated, with room for two more bytes: CR and NUL
// are appended in place) and reads `n` reply characters and the line end
// within `timeoutMs`. On success `reply` (room for n + 1 bytes) holds the n
// characters and a NUL.
bool QueryUnit(TSerialPortDriver* port, char* command, char* reply, int n, unsigned timeoutMs);

// Sends `command` as QueryUnit does and succeeds when the reply equals
// `expected` (at most 19 characters) byte for byte.
bool CommandUnit(TSerialPortDriver* port, char* command, const char* expected, unsigned timeoutMs);

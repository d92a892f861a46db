#pragma once
// The two exchanges every unit operation is built from. The unit answers a
// command line (the command and CR) with a fixed-length text and one
// line-end byte. Both purge the queues first, make one attempt and report
// only success or failure.
#include <string>
#include <string_view>

#include "unit/UnitCommands.h"
#include "serial/SerialDrv.h"

// Sends `command` (NUL-terminated, with room for two more bytes: CR and NUL
// are appended in place) and reads `n` reply characters and the line end
// within `timeoutMs`. On success `reply` (room for n + 1 bytes) holds the n
// characters and a NUL.
bool QueryUnit(TSerialPortDriver* port, char* command, char* reply, int n, unsigned timeoutMs);

// Sends `command` as QueryUnit does and succeeds when the reply equals
// `expected` (at most 19 characters) byte for byte.
bool CommandUnit(TSerialPortDriver* port, char* command, const char* expected, unsigned timeoutMs);

// `text` in a buffer with room for the CR and NUL an exchange appends,
// however long the text is.
std::string CommandBuffer(std::string_view text);

// The exchanges for a command of the set, with its reply length,
// acknowledgement and time limit; `argument` follows the command's text (the
// code of a frequency setting). On success `reply` holds the reply's
// characters, a NUL among them too.
bool QueryUnit(TSerialPortDriver* port, const TUnitCommand& command, std::string& reply);
// False for a query, which has no acknowledgement to compare.
bool CommandUnit(TSerialPortDriver* port, const TUnitCommand& command, std::string_view argument = {});

#include "unit/UnitExchange.h"

#include <cstring>
#include <string_view>

namespace {
// Turns the command into its line, drops whatever is left in both queues
// (stale or late bytes of earlier replies) and sends it.
bool SendCommandLine(TSerialPortDriver* port, char* command) {
    std::size_t length = std::strlen(command);
    command[length] = '\r';
    command[length + 1] = '\0';
    port->FlushBuffers(true, true);
    return port->SendZString(command);
}

constexpr std::size_t kAckBufferSize = 20;

// Every acknowledgement in the command table fits the buffer it is read into.
constexpr bool AcknowledgementsFit() {
    for (const TUnitCommand& command : kUnitCommands)
        if (command.Acknowledgement && std::string_view(command.Acknowledgement).size() >= kAckBufferSize)
            return false;
    return true;
}
static_assert(AcknowledgementsFit(), "an acknowledgement in the command table is longer than its read buffer");
} // namespace

bool QueryUnit(TSerialPortDriver* port, char* command, char* reply, int n, unsigned timeoutMs) {
    // Without a driver there is nobody to ask (a handler that ran during an
    // earlier exchange may have closed the port).
    if (!port || n < 0)
        return false;
    if (!SendCommandLine(port, command))
        return false;
    std::uint32_t wanted = std::uint32_t(n) + 1;
    if (port->ReadData_inTime(reply, wanted, timeoutMs) != wanted)
        return false;
    reply[n] = '\0'; // the line end: its value does not matter
    return true;
}

bool CommandUnit(TSerialPortDriver* port, char* command, const char* expected, unsigned timeoutMs) {
    std::size_t n = std::strlen(expected);
    if (!port || n >= kAckBufferSize)
        return false;
    if (!SendCommandLine(port, command))
        return false;
    char buffer[kAckBufferSize];
    std::uint32_t wanted = std::uint32_t(n) + 1;
    if (port->ReadData_inTime(buffer, wanted, timeoutMs) != wanted)
        return false;
    buffer[n] = '\0';
    return std::strcmp(buffer, expected) == 0;
}

std::string CommandBuffer(std::string_view text) {
    std::string buffer(text);
    buffer.append(2, '\0');
    return buffer;
}

bool QueryUnit(TSerialPortDriver* port, const TUnitCommand& command, std::string& reply) {
    std::string line = CommandBuffer(command.Text);
    std::string received(std::size_t(command.ReplyLength) + 1, '\0');
    if (!QueryUnit(port, line.data(), received.data(), command.ReplyLength, command.TimeoutMs))
        return false;
    received.pop_back(); // the NUL in place of the line end
    reply = std::move(received);
    return true;
}

bool CommandUnit(TSerialPortDriver* port, const TUnitCommand& command, std::string_view argument) {
    if (!command.Acknowledgement)
        return false;
    std::string line = CommandBuffer(std::string(command.Text).append(argument));
    return CommandUnit(port, line.data(), command.Acknowledgement, command.TimeoutMs);
}

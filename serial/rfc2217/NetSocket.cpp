#include "serial/rfc2217/NetSocket.h"
#include "platform/Clock.h"
#include "platform/Wait.h"

namespace platform {

TConnectResult ConnectInTurn(std::size_t count, std::uint32_t start, std::uint32_t limitMs,
                             const std::function<TConnectResult(std::size_t index, std::uint32_t shareMs)>& attempt) {
    TConnectResult result;
    result.Failure = TConnectFailure::Other;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t used = SystemTicks() - start;
        if (StopSignalled()) {
            result = {NO_SOCKET, TConnectFailure::Stopped, "stopped"};
            break;
        }
        if (used > limitMs) {
            result = {NO_SOCKET, TConnectFailure::NoAnswer, NoAnswerText(limitMs)};
            break;
        }
        result = attempt(i, (limitMs - used) / std::uint32_t(count - i));
        if (result.Socket != NO_SOCKET)
            break;
        if (result.Failure == TConnectFailure::NoAnswer)
            result.SystemText = NoAnswerText(limitMs);
        if (StopSignalled()) {
            result = {NO_SOCKET, TConnectFailure::Stopped, "stopped"};
            break;
        }
    }
    return result;
}

std::string NoAnswerText(std::uint32_t limitMs) {
    return "no answer within " + std::to_string(limitMs) + " ms";
}

} // namespace platform

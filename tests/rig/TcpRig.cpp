/*
 * Builds a timed receive, a complete send and a close that accepts kNone on the calls each system
 * supplies.
 */
#include "TcpRig.h"

namespace rig::tcp {

int Receive(Sock s, void* buffer, std::size_t size, int timeoutMs) {
    if (!WaitReadable(s, timeoutMs))
        return 0;
    // Readable with 0 bytes means the peer closed, so it becomes -1; 0 is kept for a timeout.
    const long got = ReceiveSome(s, static_cast<char*>(buffer), size);
    return got > 0 ? int(got) : -1;
}

bool Send(Sock s, const void* bytes, std::size_t size) {
    const auto* at = static_cast<const char*>(bytes);
    // One call may take only part of the bytes.
    while (size > 0) {
        const long sent = SendSome(s, at, size);
        if (sent <= 0)
            return false;
        at += sent;
        size -= std::size_t(sent);
    }
    return true;
}

void Close(Sock s) {
    if (s != kNone)
        CloseSocket(s);
}

} // namespace rig::tcp

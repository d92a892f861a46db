#include "TcpRig.h"

namespace rig::tcp {

bool Send(Sock s, const void* bytes, std::size_t size) {
    const auto* at = static_cast<const char*>(bytes);
    while (size > 0) {
        const long sent = SendSome(s, at, size);
        if (sent <= 0)
            return false;
        at += sent;
        size -= std::size_t(sent);
    }
    return true;
}

} // namespace rig::tcp

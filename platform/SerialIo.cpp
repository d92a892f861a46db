#include "SerialIo.h"
#include "SerialPosix.h"

namespace platform {
namespace {
TSerialIo* replacement = nullptr;
}

TSerialIo& SerialIo() {
    if (replacement)
        return *replacement;
    static TPosixSerialIo system;
    return system;
}

void SetSerialIo(TSerialIo* io) {
    replacement = io;
}

} // namespace platform

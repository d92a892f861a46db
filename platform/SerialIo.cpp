#include "SerialIo.h"

namespace platform {
namespace {
TSerialIo* replacement = nullptr;
}

TSerialIo& SerialIo() {
    return replacement ? *replacement : SystemSerialIo();
}

void SetSerialIo(TSerialIo* io) {
    replacement = io;
}

} // namespace platform

/*
 * Serves the replacement set last, which is never deleted here, or else SystemSerialIo.
 */
#include "SerialIo.h"

namespace platform {
namespace {
TSerialIo* FReplacement = nullptr;
}

TSerialIo& SerialIo() {
    return FReplacement ? *FReplacement : SystemSerialIo();
}

void SetSerialIo(TSerialIo* io) {
    FReplacement = io;
}

} // namespace platform

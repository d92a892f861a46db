/*
 * Holds the line writer and a process-wide allowance of disk bytes, which LimitDiskRoom sets and
 * TakeDiskRoom draws down.
 */
#include "OutputFile.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>

namespace platform {
namespace {
// The room left, UINT64_MAX without a limit.
std::atomic<std::uint64_t> diskRoom{UINT64_MAX};
} // namespace

bool OutputFile::WriteLine(std::string_view line) {
    std::string whole(line);
    whole += '\n';
    return Write(whole);
}

void LimitDiskRoom(std::optional<std::uint64_t> bytes) {
    diskRoom = bytes.value_or(UINT64_MAX);
}

std::size_t TakeDiskRoom(std::size_t wanted) {
    std::uint64_t room = diskRoom.load();
    for (;;) {
        if (room == UINT64_MAX)
            return wanted;
        const std::uint64_t take = std::min<std::uint64_t>(room, wanted);
        // A failed exchange reloads room, so the share is worked out anew. With 10 bytes left and
        // 25 wanted, 10 are granted and later calls get 0.
        if (diskRoom.compare_exchange_weak(room, room - take))
            return std::size_t(take);
    }
}

} // namespace platform

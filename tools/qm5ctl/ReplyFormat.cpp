#include "ReplyFormat.h"

#include <cstdio>

namespace qm5ctl {

bool AllPrintable(std::string_view bytes) {
    for (unsigned char c : bytes)
        if (c < 0x20 || c > 0x7E)
            return false;
    return true;
}

std::string FormatValue(double value) {
    // The largest doubles have over 300 digits: room for all of them.
    char text[400];
    std::snprintf(text, sizeof text, "%+.3f", value);
    return text;
}

} // namespace qm5ctl

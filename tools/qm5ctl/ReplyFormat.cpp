#include "ReplyFormat.h"

namespace qm5ctl {

bool AllPrintable(std::string_view bytes) {
    for (unsigned char c : bytes)
        if (c < 0x20 || c > 0x7E)
            return false;
    return true;
}

std::string FormatValue(double value) {
    // A text that is no number: three decimals and a sign.
    return FormatLike(value, {});
}

} // namespace qm5ctl

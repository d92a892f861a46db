/*
 * Lays out the port list as padded text columns: one pass finds the widest device name, a second
 * writes a line per row.
 */
#include "PortAssign.h"

#include <algorithm>

namespace platform {

std::string PortTableText(const std::vector<TPortRow>& rows) {
    size_t width = 6;
    for (const TPortRow& row : rows)
        width = std::max(width, row.Device.size());
    std::string text = "port   " + std::string("device") + std::string(width - 6 + 2, ' ') + "present  openable\n";
    for (const TPortRow& row : rows) {
        // COM20 has five characters and gets two spaces; a name over seven would make the unsigned
        // subtraction wrap.
        std::string com = "COM" + std::to_string(row.Com);
        text += com + std::string(7 - com.size(), ' ') + row.Device + std::string(width - row.Device.size() + 2, ' ') +
                (row.Present ? "yes      " : "no       ") + (row.Openable ? "yes" : "no ");
        if (!row.Reason.empty())
            text += "  " + row.Reason;
        text += "\n";
    }
    return text;
}

} // namespace platform

#pragma once
// The lines of a program's output or of a file, as the tests compare them.
#include <sstream>
#include <string>
#include <vector>

namespace rig {

// How the lines of a text end: "\n", or "\r\n" as well (what a Windows
// program writes to a text file).
enum class LineEnds { Lf, CrLf };

// The lines of `text` without their ends; a last line without one counts.
inline std::vector<std::string> Lines(const std::string& text, LineEnds ends = LineEnds::Lf) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (ends == LineEnds::CrLf && !line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

} // namespace rig

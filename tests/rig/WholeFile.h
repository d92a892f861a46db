#pragma once
// A file's bytes as the tests compare them.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace rig {

// Everything `path` holds; empty when it cannot be read.
inline std::string ReadWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace rig

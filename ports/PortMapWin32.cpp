// The port map on Windows: a file of one line for each COM number that
// leads elsewhere, in a folder of the user's profile.
#include "platform/Utf16Win32.h"
#include "ports/PortMap.h"

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

namespace platform {
namespace {

// The user's roaming application data folder as the system keeps it (what
// %APPDATA% shows, also where a profile's folders are redirected), or "".
std::string RoamingAppData() {
    wchar_t* path = nullptr;
    std::string folder;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DONT_VERIFY, nullptr, &path)) && path)
        folder = ToUtf8(path);
    ::CoTaskMemFree(path);
    return folder;
}

// A path of the map as the file functions take it. "COM1" to "COM9" are
// device names to Windows in every folder ("...\ports\com7" would open
// the serial port COM7): the "\\?\" form sends the path to the file
// system as it stands, so that an entry is the file of that name.
std::wstring FilePath(const std::string& path) {
    if (path.starts_with("\\\\"))
        return L"\\\\?\\UNC\\" + ToUtf16(std::string_view(path).substr(2)); // a profile on a server share
    return L"\\\\?\\" + ToUtf16(path);
}

enum class TEntryRead { Missing, Read, Failed };

// Reads at most one byte more than an entry may hold, so that a longer file
// is told by its size and no file costs more.
TEntryRead ReadEntry(const std::string& entry, std::string& bytes, std::string& problem) {
    const HANDLE file =
        ::CreateFileW(FilePath(entry).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return TEntryRead::Missing;
        // A folder of that name, a file the user may not read.
        problem = "the port map entry cannot be read: " + SystemMessage(error);
        return TEntryRead::Failed;
    }
    bytes.assign(kPortMapEntryLimit + 1, '\0');
    std::size_t done = 0;
    DWORD error = ERROR_SUCCESS;
    if (::GetFileType(file) != FILE_TYPE_DISK) {
        error = ERROR_INVALID_FUNCTION;
    } else {
        while (done < bytes.size()) {
            DWORD got = 0;
            if (!::ReadFile(file, bytes.data() + done, DWORD(bytes.size() - done), &got, nullptr)) {
                error = ::GetLastError();
                break;
            }
            if (got == 0)
                break;
            done += got;
        }
    }
    ::CloseHandle(file);
    bytes.resize(done);
    if (error != ERROR_SUCCESS) {
        problem = "the port map entry cannot be read: " + SystemMessage(error);
        return TEntryRead::Failed;
    }
    return TEntryRead::Read;
}

// The folder and its parent, made where missing. They inherit the
// permissions of the user's profile, which only the user (and the system's
// administrators) may read.
bool MakeMapDirectory(const std::string& mapDir, std::string& error) {
    const std::size_t parent = mapDir.find_last_of('\\');
    for (const std::string& folder : {mapDir.substr(0, parent), mapDir}) {
        if (::CreateDirectoryW(FilePath(folder).c_str(), nullptr))
            continue;
        const DWORD failure = ::GetLastError();
        const DWORD attributes = ::GetFileAttributesW(FilePath(folder).c_str());
        if (failure == ERROR_ALREADY_EXISTS && attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_DIRECTORY))
            continue;
        error = failure == ERROR_ALREADY_EXISTS ? folder + " exists and is not a folder"
                                                : "cannot create " + folder + ": " + SystemMessage(failure);
        return false;
    }
    return true;
}

std::string ComText(unsigned com) {
    return "COM" + std::to_string(com);
}

std::string EntryIn(const std::string& mapDir, unsigned com) {
    return mapDir.empty() ? std::string() : mapDir + "\\com" + std::to_string(com);
}

} // namespace

std::string PortMapDirectory() {
    const std::string appData = RoamingAppData();
    return appData.empty() ? std::string() : appData + "\\qm5-demo\\ports";
}

std::string PortMapEntry(unsigned portNumber) {
    return EntryIn(PortMapDirectory(), portNumber);
}

TPortMapTarget ResolvePort(const TPortName& port) {
    TPortMapTarget target;
    target.System = port.SystemName();
    if (!port.IsCom())
        return target;
    target.Entry = PortMapEntry(port.Com);
    std::string bytes;
    const TEntryRead read = target.Entry.empty() ? TEntryRead::Missing : ReadEntry(target.Entry, bytes, target.Problem);
    target.Mapped = read != TEntryRead::Missing;
    if (read == TEntryRead::Read) {
        // A COM name there is the system's port of that number, not looked
        // up in the map again.
        if (const std::optional<TPortName> name = ReadPortMapText(bytes, target.Problem))
            target.System = name->SystemName();
    }
    if (!target.Problem.empty())
        target.System.clear();
    return target;
}

std::vector<TPortMapLine> PortMapLines() {
    std::vector<TPortMapLine> lines;
    const std::string mapDir = PortMapDirectory();
    for (unsigned com = 1; com <= kMaxComNumber && !mapDir.empty(); ++com) {
        const std::string entry = EntryIn(mapDir, com);
        std::string bytes, problem;
        const TEntryRead read = entry.empty() ? TEntryRead::Missing : ReadEntry(entry, bytes, problem);
        if (read == TEntryRead::Missing)
            continue;
        TPortMapLine line{com, {}, problem};
        if (read == TEntryRead::Read)
            if (const std::optional<TPortName> name = ReadPortMapText(bytes, line.Problem))
                line.Target = name->IsCom() ? ComText(name->Com) : name->SystemName();
        if (!line.Problem.empty())
            line.Target = entry;
        lines.push_back(std::move(line));
    }
    return lines;
}

bool MapPort(unsigned com, const TPortName& target, std::string& error) {
    const std::string mapDir = PortMapDirectory();
    if (mapDir.empty()) {
        error = "there is no port map: the system does not tell this user's application data folder";
        return false;
    }
    if (!MakeMapDirectory(mapDir, error))
        return false;
    // Written under another name and moved over the entry: whoever opens the
    // number meanwhile reads the old line or the new one.
    const std::string entry = PortMapEntry(com);
    const std::string temporary = entry + ".new-" + std::to_string(::GetCurrentProcessId());
    const std::string line = (target.IsCom() ? ComText(target.Com) : target.SystemName()) + "\r\n";
    const HANDLE file = ::CreateFileW(FilePath(temporary).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD failure = ERROR_SUCCESS;
    if (file == INVALID_HANDLE_VALUE) {
        failure = ::GetLastError();
    } else {
        DWORD written = 0;
        if (!::WriteFile(file, line.data(), DWORD(line.size()), &written, nullptr) || written != line.size())
            failure = ::GetLastError();
        if (!::CloseHandle(file) && failure == ERROR_SUCCESS)
            failure = ::GetLastError();
        if (failure == ERROR_SUCCESS && !::MoveFileExW(FilePath(temporary).c_str(), FilePath(entry).c_str(),
                                                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            failure = ::GetLastError();
    }
    if (failure != ERROR_SUCCESS) {
        ::DeleteFileW(FilePath(temporary).c_str());
        error = "cannot write " + entry + ": " + SystemMessage(failure);
        return false;
    }
    return true;
}

bool UnmapPort(unsigned com, std::string& error) {
    const std::string entry = PortMapEntry(com);
    if (entry.empty()) {
        error = "there is no port map: the system does not tell this user's application data folder";
        return false;
    }
    if (::DeleteFileW(FilePath(entry).c_str()))
        return true;
    const DWORD failure = ::GetLastError();
    error = failure == ERROR_FILE_NOT_FOUND || failure == ERROR_PATH_NOT_FOUND
                ? ComText(com) + " has no entry in the port map " + PortMapDirectory()
                : "cannot remove " + entry + ": " + SystemMessage(failure);
    return false;
}

// A missing COM port on Windows is first of all an adapter the system does
// not see (the failure says where to look); the map is for those who know it.
std::string PortMapHint(unsigned) {
    return {};
}

} // namespace platform

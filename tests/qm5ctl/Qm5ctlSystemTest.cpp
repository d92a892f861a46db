// What qm5ctl takes from the system (System.h), the same on Linux and on
// Windows: local time in the Berlin zone across both daylight saving
// changes (the test runs with TZ=Europe/Berlin), and the output file: lines
// as written, each readable as soon as it is written, a UTF-8 name, and a
// failure in one line.
#include <gtest/gtest.h>

#include "qm5ctl/System.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

fs::path PathOf(const std::string& utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string Utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct TempDir {
    fs::path Path;
    TempDir() {
        Path = fs::temp_directory_path() / ("qm5ctl-system-" + std::to_string(std::random_device{}()));
        fs::create_directories(Path);
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(Path, ignored);
    }
};

TEST(Qm5ctlSystem, LocalTimeCarriesTheZonesOffsetOfThatDate) {
    const char* zone = std::getenv("TZ");
    if (!zone || std::string(zone) != "Europe/Berlin")
        GTEST_SKIP() << "needs TZ=Europe/Berlin";
    const struct {
        std::int64_t Ms;
        const char* Local;
    } cases[] = {
        {1714567387250, "2024-05-01T14:43:07.250+02:00"},
        {1704067199999, "2024-01-01T00:59:59.999+01:00"}, // a new year, an hour ahead of UTC
        {1711846799999, "2024-03-31T01:59:59.999+01:00"}, // the last moment of winter time
        {1711846800000, "2024-03-31T03:00:00.000+02:00"},
        {1729990799999, "2024-10-27T02:59:59.999+02:00"}, // the last moment of summer time
        {1729990800000, "2024-10-27T02:00:00.000+01:00"},
        {-1, "1970-01-01T00:59:59.999+01:00"}, // before 1970 the milliseconds still count up
    };
    for (const auto& c : cases)
        EXPECT_EQ(qm5ctl::sys::FormatLocalTime(c.Ms), c.Local) << c.Ms;
}

TEST(Qm5ctlSystem, TheOutputFileHoldsEachLineAsSoonAsItIsWritten) {
    TempDir dir;
    const fs::path path = dir.Path / PathOf("ログ \xE2\x80\x94 run.csv");
    qm5ctl::sys::OutputFile file;
    ASSERT_TRUE(file.Create(Utf8(path))) << file.Error();
    ASSERT_TRUE(file.WriteLine("time,seconds,value,status"));
    EXPECT_EQ(ReadFile(path), "time,seconds,value,status\n");
    ASSERT_TRUE(file.WriteLine("2024-05-01T14:43:07.250+02:00,0.000,+12.345,ok"));
    EXPECT_EQ(ReadFile(path), "time,seconds,value,status\n2024-05-01T14:43:07.250+02:00,0.000,+12.345,ok\n");
    EXPECT_TRUE(file.Close());

    // Made again, it starts empty.
    ASSERT_TRUE(file.Create(Utf8(path)));
    ASSERT_TRUE(file.WriteLine("x"));
    EXPECT_TRUE(file.Close());
    EXPECT_EQ(ReadFile(path), "x\n");
}

// A disk that fills up in the middle of a line: the write fails, and the
// part of the line that went in is cut off again, so the file ends at its
// last whole line. Once there is room again, the next line starts a line of
// its own (a spreadsheet never reads half a value, and no row runs into the
// one before it).
TEST(Qm5ctlSystem, AWriteThatFailsPartWayLeavesTheFileAtItsLastWholeLine) {
    TempDir dir;
    const fs::path path = dir.Path / "run.csv";
    qm5ctl::sys::OutputFile file;
    ASSERT_TRUE(file.Create(Utf8(path))) << file.Error();
    ASSERT_TRUE(file.WriteLine("time,seconds,value,status"));
    const std::string line = "2026-12-17T22:48:13.537+00:00,7.005,+13.000,ok";
    struct Case {
        std::uint64_t Room; // of the line and its end
    } cases[] = {{0}, {1}, {32}, {line.size()}};
    std::string whole = "time,seconds,value,status\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Room);
        platform::LimitDiskRoom(c.Room);
        EXPECT_FALSE(file.WriteLine(line));
        platform::LimitDiskRoom(std::nullopt);
        EXPECT_FALSE(file.Error().empty());
        EXPECT_EQ(ReadFile(path), whole);
        ASSERT_TRUE(file.WriteLine("2026-12-17T22:48:13.537+00:00,20.596,measuring started,event"));
        whole += "2026-12-17T22:48:13.537+00:00,20.596,measuring started,event\n";
        EXPECT_EQ(ReadFile(path), whole);
    }
    EXPECT_TRUE(file.Close());
}

TEST(Qm5ctlSystem, AFileThatCannotBeMadeSaysWhyInOneLine) {
    TempDir dir;
    qm5ctl::sys::OutputFile file;
    const fs::path path = dir.Path / "missing" / "run.csv";
    EXPECT_FALSE(file.Create(Utf8(path)));
    EXPECT_FALSE(file.Error().empty());
    EXPECT_EQ(file.Error().find_first_of("\r\n"), std::string::npos) << file.Error();
    EXPECT_FALSE(fs::exists(path));
}

} // namespace

// Files by name, and the console mode of handles.
#include "win32.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#if !defined(_WIN32)
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

// A fresh folder of its own, removed with everything in it at the end.
class files : public ::testing::Test {
protected:
    void SetUp() override {
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        m_folder = fs::path(::testing::TempDir()) / ("zel_files_test_" + std::to_string(now));
        ASSERT_TRUE(fs::create_directory(m_folder));
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(m_folder, ignored);
    }

    std::string path(const char* name) const { return (m_folder / name).string(); }

    static std::string content(const std::string& name) {
        std::ifstream in(name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static void write(const std::string& name, const char* text) {
        std::ofstream(name, std::ios::binary) << text;
    }

private:
    fs::path m_folder;
};

HANDLE create(const std::string& name, DWORD disposition) {
    return CreateFileA(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

TEST_F(files, CreateNewMakesAnEmptyFileAndNeverOpensATakenName) {
    const std::string name = path("data.log");
    const HANDLE file = create(name, CREATE_NEW);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_TRUE(fs::is_regular_file(name));
    EXPECT_EQ(fs::file_size(name), 0u);

    write(name, "earlier data\n");
    fs::create_directory(path("folder.log"));
    for (const std::string& taken : {name, path("folder.log")}) {
        SCOPED_TRACE(taken);
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(create(taken, CREATE_NEW), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    }
    EXPECT_EQ(content(name), "earlier data\n");
}

TEST_F(files, OtherDispositionsOpenOrTruncateAsAsked) {
    const std::string name = path("data.log");
    struct {
        DWORD disposition;
        bool exists_before;
        bool opens;
        const char* content_after;
    } const cases[] = {
        {OPEN_EXISTING, false, false, nullptr},
        {OPEN_EXISTING, true, true, "kept"},
        {OPEN_ALWAYS, false, true, ""},
        {OPEN_ALWAYS, true, true, "kept"},
        {CREATE_ALWAYS, true, true, ""},
        {TRUNCATE_EXISTING, true, true, ""},
        {TRUNCATE_EXISTING, false, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.disposition << (c.exists_before ? " over a file" : ""));
        fs::remove(name);
        if (c.exists_before) write(name, "kept");
        SetLastError(ERROR_SUCCESS);
        const HANDLE file = create(name, c.disposition);
        if (!c.opens) {
            EXPECT_EQ(file, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
            EXPECT_FALSE(fs::exists(name));
            continue;
        }
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        EXPECT_TRUE(CloseHandle(file));
        EXPECT_EQ(content(name), c.content_after);
    }
}

TEST_F(files, AMissingFolderIsNotAMissingFile) {
    const std::string in_missing_folder = path("missing") + "/data.log";
    for (const DWORD disposition : {CREATE_NEW, OPEN_EXISTING}) {
        SCOPED_TRACE(disposition);
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(create(in_missing_folder, disposition), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    }
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(DeleteFileA(in_missing_folder.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(files, DeleteFileRemovesAFileOnce) {
    const std::string name = path("data.log");
    write(name, "x");
    EXPECT_TRUE(DeleteFileA(name.c_str()));
    EXPECT_FALSE(fs::exists(name));
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(DeleteFileA(name.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // A folder is not a file.
    fs::create_directory(path("folder"));
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(DeleteFileA(path("folder").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(fs::is_directory(path("folder")));
}

TEST_F(files, AFileIsNoConsole) {
    const HANDLE file = create(path("data.log"), CREATE_NEW);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD mode = 0;
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(GetConsoleMode(file, &mode));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(SetConsoleMode(file, ENABLE_PROCESSED_OUTPUT));
    EXPECT_TRUE(CloseHandle(file));
}

TEST(console_mode, TheStandardHandlesStayTheSame) {
    for (const DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        EXPECT_EQ(GetStdHandle(which), GetStdHandle(which));
    }
}

#if !defined(_WIN32)
// A terminal is a console; the test's own standard handles may be anything.
TEST(console_mode, IsThatOfATerminalAndNothingElse) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const HANDLE terminal = CreateFileA(ptsname(master), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                        OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(terminal, INVALID_HANDLE_VALUE);
    DWORD mode = 0;
    EXPECT_TRUE(GetConsoleMode(terminal, &mode));
    EXPECT_NE(mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING, 0u);
    EXPECT_TRUE(SetConsoleMode(terminal, mode));
    EXPECT_TRUE(CloseHandle(terminal));
    close(master);

    for (const DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        const int fd = static_cast<int>(STD_INPUT_HANDLE - which);
        EXPECT_EQ(GetConsoleMode(GetStdHandle(which), &mode) != FALSE, isatty(fd) == 1) << fd;
    }
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(GetConsoleMode(nullptr, &mode));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}
#endif

}  // namespace

/*
 * Checks the size protocol of GetComputerNameA and, outside Windows, how the name is derived from
 * the host name. The size argument goes in as the room in the buffer, terminator included, and
 * comes back as the length without it, or as the room needed when the buffer is too small. The
 * tests take the machine's real name through computer_name() and build their buffer sizes from it,
 * so they hold on any host.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <zel/win32.hpp>

#include "host_system.hpp"

namespace {

using zel_test::running_under_wine;

std::string computer_name() {
    char buffer[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = sizeof buffer;
    EXPECT_TRUE(GetComputerNameA(buffer, &size));
    EXPECT_EQ(size, std::strlen(buffer));
    return std::string(buffer, size);
}

TEST(GetComputerNameA, GivesAShortNameWithoutDomain) {
    const std::string name = computer_name();
    EXPECT_LE(name.size(), MAX_COMPUTERNAME_LENGTH);
    EXPECT_EQ(name.find('.'), std::string::npos);
}

TEST(GetComputerNameA, FillsABufferOfExactlyTheNeededSize) {
    const std::string name = computer_name();
    std::string buffer(name.size() + 1, '#');
    DWORD size = static_cast<DWORD>(buffer.size());
    EXPECT_TRUE(GetComputerNameA(&buffer[0], &size));
    EXPECT_EQ(size, name.size());
    // The added null character counts in a std::string comparison, so the terminator is checked as
    // well as the name.
    EXPECT_EQ(buffer, name + '\0');
}

TEST(GetComputerNameA, TellsTheNeededSizeWhenTheBufferIsTooSmall) {
    const std::string name = computer_name();
    ASSERT_FALSE(name.empty());
    const DWORD needed = static_cast<DWORD>(name.size() + 1);
    // The first size holds the name but not its terminator, the second is the smallest that is not
    // zero. For a name of one character they are the same.
    for (const DWORD given : {needed - 1, DWORD{1}}) {
        SCOPED_TRACE(given);
        char buffer[MAX_COMPUTERNAME_LENGTH + 1];
        std::memset(buffer, '#', sizeof buffer);
        DWORD size = given;
        SetLastError(0);
        EXPECT_FALSE(GetComputerNameA(buffer, &size));
        EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
        EXPECT_EQ(size, needed);
        if (!running_under_wine() && given > 0) {  // Wine leaves the buffer alone
            EXPECT_EQ(buffer[0], '\0');
        }
    }
    // The usual way of asking for the size.
    DWORD size = 0;
    SetLastError(0);
    // A null buffer is accepted as a size query because the size is 0. With a nonzero size it is
    // an invalid parameter, as the last test shows.
    EXPECT_FALSE(GetComputerNameA(nullptr, &size));
    EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(size, needed);
}

#if !defined(_WIN32)
TEST(GetComputerNameA, IsTheHostNamesFirstLabelCutTo15SafeCharacters) {
    struct name_case {
        const char* host_name;
        const char* computer_name;
    };
    // The name ends at the first dot or after 15 characters, and each unsuitable character becomes
    // one '-'. The 16 characters of "sixteen-letters!" thus lose the last one, and a name that
    // starts with a dot comes out empty.
    const name_case cases[] = {
        {"tickhost", "tickhost"},
        {"tickhost.example.org", "tickhost"},
        {"exactly-fifteen", "exactly-fifteen"},
        {"sixteen-letters!", "sixteen-letters"},
        {"a-rather-long-host-name.example.org", "a-rather-long-h"},
        {".example.org", ""},
        {"", ""},
        // Nothing that would leave the folder or break a file name.
        {"/etc/passwd", "-etc-passwd"},
        {"..", ""},
        {"line\nfeed.example", "line-feed"},
        {"tab\there", "tab-here"},
        {"del\x7f", "del-"},
        {"back\\slash", "back-slash"},
        {"a:b*c?d\"e<f>g|h", "a-b-c-d-e-f-g-h"},
        {"with space", "with-space"},
        {"long/host/name/with/slashes", "long-host-name-"},
        {"ok_-~!#$%&'()", "ok_-~!#$%&'()"},
    };
    for (const name_case& c : cases) {
        SCOPED_TRACE(c.host_name);
        char name[MAX_COMPUTERNAME_LENGTH + 1];
        std::memset(name, '#', sizeof name);
        const DWORD length =
            zel::internal::platform::computer_name_from_host_name(c.host_name, name);
        EXPECT_STREQ(name, c.computer_name);
        EXPECT_EQ(length, std::strlen(c.computer_name));
    }

    char host_name[256] = {};
    // One byte of the zeroed buffer is held back, so the name ends in a null even if gethostname
    // cuts it without adding one.
    ASSERT_EQ(gethostname(host_name, sizeof host_name - 1), 0);
    char expected[MAX_COMPUTERNAME_LENGTH + 1];
    zel::internal::platform::computer_name_from_host_name(host_name, expected);
    // Ties the real call to the conversion tested in the table.
    EXPECT_EQ(computer_name(), expected);
}

TEST(GetComputerNameA, NullPointersFailWithoutCrashing) {
    char buffer[MAX_COMPUTERNAME_LENGTH + 1];
    SetLastError(0);
    EXPECT_FALSE(GetComputerNameA(buffer, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    DWORD size = sizeof buffer;
    SetLastError(0);
    EXPECT_FALSE(GetComputerNameA(nullptr, &size));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}
#endif

}  // namespace

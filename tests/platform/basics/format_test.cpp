#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>

#include <zel/win32.hpp>

#include "host_system.hpp"

namespace {

using zel_test::running_under_wine;

constexpr int limit = 1024;  // wsprintfA's buffer, terminator included

struct formatted {
    int result;
    std::string text;
    bool wrote_past_limit;
};

// Formats into a buffer larger than wsprintfA may use, so that writing past
// its limit shows.
formatted vformat(const char* format, va_list args) {
    char buffer[limit + 64];
    std::memset(buffer, '#', sizeof buffer);
    formatted f;
    f.result = wvsprintfA(buffer, format, args);
    f.text.assign(buffer, strnlen(buffer, sizeof buffer));
    f.wrote_past_limit = false;
    for (std::size_t i = limit; i < sizeof buffer; ++i) {
        f.wrote_past_limit = f.wrote_past_limit || buffer[i] != '#';
    }
    return f;
}

formatted format_all(const char* format, ...) {
    va_list args;
    va_start(args, format);
    formatted f = vformat(format, args);
    va_end(args);
    return f;
}

// The text, after checking that the result counts it.
std::string format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const formatted f = vformat(format, args);
    va_end(args);
    EXPECT_EQ(f.result, static_cast<int>(f.text.size())) << format;
    return f.text;
}

std::string hex_digits_of_pointer(const std::string& digits) {
    return std::string(2 * sizeof(void*) - digits.size(), '0') + digits;
}

TEST(wsprintfA, FormatsTheWindowClassNameOfTheTunerThread) {
    char buffer[64];
    void* const address = reinterpret_cast<void*>(static_cast<UINT_PTR>(0x12AB));
    const int result =
        wsprintfA(buffer, "synchronizer_window:%lu:%p", static_cast<DWORD>(4000000000u), address);
    const std::string expected = "synchronizer_window:4000000000:" + hex_digits_of_pointer("12AB");
    EXPECT_EQ(buffer, expected);
    EXPECT_EQ(result, static_cast<int>(expected.size()));
}

TEST(wsprintfA, ConvertsEachType) {
    EXPECT_EQ(format("%d|%i|%u", -5, -5, -5), "-5|-5|4294967291");
    EXPECT_EQ(format("%d|%d", INT_MIN, INT_MAX), "-2147483648|2147483647");
    EXPECT_EQ(format("%x|%X", 0xBEEFu, 0xBEEFu), "beef|BEEF");
    EXPECT_EQ(format("%c%c", 'o', 'k'), "ok");
    EXPECT_EQ(format("<%s>", "text"), "<text>");
    EXPECT_EQ(format("100%%"), "100%");
    EXPECT_EQ(format("%s", static_cast<const char*>(nullptr)), "(null)");
    EXPECT_EQ(format("%p", reinterpret_cast<void*>(static_cast<UINT_PTR>(0xABCDEF))),
              hex_digits_of_pointer("ABCDEF"));
    EXPECT_EQ(format("%p", static_cast<void*>(nullptr)), hex_digits_of_pointer("0"));
}

TEST(wsprintfA, SizesArgumentsAs32BitWindowsDoes) {
    EXPECT_EQ(format("%lu|%ld|%lx", static_cast<DWORD>(4294967295u), static_cast<LONG>(-1),
                     static_cast<DWORD>(0xDEADBEEFu)),
              "4294967295|-1|deadbeef");
    // An 'l' argument takes 32 bits of the list, so the next one is still found.
    EXPECT_EQ(format("%lu %s", static_cast<DWORD>(7), "next"), "7 next");
    EXPECT_EQ(format("%I64d|%I64u|%I64x|%I64d", static_cast<LONGLONG>(-1),
                     static_cast<ULONGLONG>(18446744073709551615ULL),
                     static_cast<ULONGLONG>(0x123456789ABCULL), static_cast<LONGLONG>(INT64_MIN)),
              "-1|18446744073709551615|123456789abc|-9223372036854775808");
    EXPECT_EQ(format("%I64u %s", static_cast<ULONGLONG>(1) << 40, "next"), "1099511627776 next");
}

TEST(wsprintfA, CutsHalfSizedArgumentsTo16Bits) {
    if (running_under_wine()) {
        GTEST_SKIP() << "Wine's wsprintfA prints 'h' arguments at full width";
    }
    EXPECT_EQ(format("%hu|%hd|%hx", 70000, 0x18000, 0x12345), "4464|-32768|2345");
}

TEST(wsprintfA, AppliesFlagsWidthAndPrecision) {
    EXPECT_EQ(format("[%5d][%-5d][%05d][%-05d]", 42, 42, -5, 5), "[   42][42   ][-0005][5    ]");
    EXPECT_EQ(format("[%.3d][%5.3d][%05.3d][%.3u]", 7, 7, 7, 42u), "[007][  007][00007][042]");
    // A precision of 0, or a bare point, means 1: zero still prints.
    EXPECT_EQ(format("[%.0d][%.d][%d]", 0, 0, 0), "[0][0][0]");
    EXPECT_EQ(format("[%#x][%#X][%#x]", 255u, 255u, 0u), "[0xff][0XFF][0x0]");
    // The width leaves the prefix out.
    EXPECT_EQ(format("[%#08x][%-#8x][%#5x]", 255u, 255u, 0u), "[0x000000ff][0xff      ][    0x0]");
    EXPECT_EQ(format("[%.2s][%5s][%-5s][%05s]", "abc", "ab", "ab", "ab"),
              "[ab][   ab][ab   ][   ab]");
    EXPECT_EQ(format("[%3s][%.0s][%.s]", "longer", "abc", "abc"), "[longer][abc][abc]");
    EXPECT_EQ(format("[%5c][%-3c]", 'B', 'C'), "[    B][C  ]");
}

TEST(wsprintfA, ReadsWidthAndPrecisionFromTheArguments) {
    if (running_under_wine()) {
        GTEST_SKIP() << "Wine's wsprintfA does not take '*'";
    }
    EXPECT_EQ(format("[%*d][%-*d]", 6, 42, 6, 42), "[    42][42    ]");
    // A negative width justifies to the left; a negative precision is none.
    EXPECT_EQ(format("[%*d][%.*d]", -6, 42, -4, 42), "[42    ][42]");
    EXPECT_EQ(format("[%.*d][%.*s]", 4, 42, 3, "abcdef"), "[0042][abc]");
}

TEST(wsprintfA, PrintsCharactersThatAreNoConversionAsThemselves) {
    EXPECT_EQ(format("%q|%y"), "q|y");
    // The flags come in one order; one out of it is taken as the type.
    EXPECT_EQ(format("%0-4d", 5), "-4d");
    EXPECT_EQ(format("trailing %"), "trailing ");
}

TEST(wsprintfA, StopsAt1023CharactersAndATerminator) {
    const std::string long_text(1500, 'a');
    struct limit_case {
        formatted f;
        std::string start;  // how the 1023 characters begin
        const char* what;
    };
    // Where a field is wider than the buffer, only its start is pinned down:
    // Wine keeps the digits of such a field in view, we cut them off.
    const limit_case cases[] = {
        {format_all("%s", long_text.c_str()), std::string(1023, 'a'), "a long argument"},
        {format_all(long_text.c_str()), std::string(1023, 'a'), "long literal text"},
        {format_all("%s%d", long_text.substr(0, 1021).c_str(), 123456),
         std::string(1021, 'a') + "12", "a number cut short"},
        {format_all("%-2000d", 7), "7" + std::string(1022, ' '), "a wide field, to the left"},
        {format_all("%2000d", 7), std::string(1000, ' '), "a wide field"},
        {format_all("%.2000d", 7), std::string(1000, '0'), "a long precision"},
        {format_all("%2147483648d", 7), std::string(1000, ' '), "a width beyond int"},
    };
    for (const limit_case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.f.text.size(), 1023u);
        EXPECT_EQ(c.f.text.substr(0, c.start.size()), c.start);
        EXPECT_FALSE(c.f.wrote_past_limit);
        if (!running_under_wine()) {  // Wine counts the terminator of a cut text too
            EXPECT_EQ(c.f.result, 1023);
        }
    }
}

#if !defined(_WIN32)
TEST(wsprintfA, NullBufferOrFormatFailsWithoutCrashing) {
    SetLastError(0);
    EXPECT_EQ(wsprintfA(nullptr, "%d", 1), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    char buffer[8] = "xxxxxxx";
    EXPECT_EQ(wsprintfA(buffer, nullptr), 0);
    EXPECT_STREQ(buffer, "");
}
#endif

}  // namespace

// zel::clock time points through fmt, as a program that formats with it
// sees them (Debian's libfmt), and through std::format where the standard
// library has it. Built in C++17 and in C++20, where fmt checks a literal
// format string when it compiles.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include <zel/fmt.hpp>
#include <zel/std_format.hpp>

namespace {

using namespace std::chrono;

// A zone 5:30 east of UTC, so that a slip into local time shows.
class east_of_utc : public ::testing::Environment {
    void SetUp() override {
        setenv("TZ", "ZEL-5:30", 1);
        tzset();
    }
};
[[maybe_unused]] const ::testing::Environment* const zone =
    ::testing::AddGlobalTestEnvironment(new east_of_utc);

zel::clock::time_point at(std::int64_t file_time) {
    return zel::clock::time_point(zel::clock::duration(file_time));
}

const zel::clock::time_point fixed = at(132593079671234567);  // 2021-03-04 05:06:07.1234567

// The fixed instant in zel's 100 ns, and floored to the millisecond and to
// the second.
struct format_case {
    const char* spec;
    const char* in_100ns;
    const char* in_ms;
    const char* in_s;
};
const format_case cases[] = {
    {"{}", "2021-03-04 05:06:07.1234567", "2021-03-04 05:06:07.123", "2021-03-04 05:06:07"},
    {"{:%F %T}", "2021-03-04 05:06:07.1234567", "2021-03-04 05:06:07.123", "2021-03-04 05:06:07"},
    {"{:%H:%M:%S}", "05:06:07.1234567", "05:06:07.123", "05:06:07"},
    {"{:%R:%OS}", "05:06:07.1234567", "05:06:07.123", "05:06:07"},
    {"{:%%S %Y-%m-%d %j %a %b %I %p %z}", "%S 2021-03-04 063 Thu Mar 05 AM +0000",
     "%S 2021-03-04 063 Thu Mar 05 AM +0000", "%S 2021-03-04 063 Thu Mar 05 AM +0000"},
};

// The text fmt gives the same instant as a system_clock time point, in UTC.
// fmt 10 and later write that themselves. fmt 9 writes local time to the
// second: its UTC form is that of the std::tm from fmt::gmtime, and the
// fraction of the second is what fmt writes for a duration of the same unit
// ("{:%S}" of 7.1234567 s is "07.1234567"), after the seconds field, which
// ends every format here that has one.
template <class Duration>
std::string system_text(const std::string& spec, time_point<system_clock, Duration> t) {
#if FMT_VERSION >= 100000
    return fmt::format(fmt::runtime(spec), t);
#else
    const auto second = floor<seconds>(t);
    const std::tm tm = fmt::gmtime(static_cast<std::time_t>(second.time_since_epoch().count()));
    std::string text = fmt::format(fmt::runtime(spec == "{}" ? "{:%F %T}" : spec), tm);
    const bool seconds_last = spec == "{}" || spec.compare(spec.size() - 2, 2, "S}") == 0 ||
                              spec.compare(spec.size() - 2, 2, "T}") == 0;
    if (seconds_last) {
        text += fmt::format("{:%S}", t - floor<minutes>(t)).substr(2);
    }
    return text;
#endif
}

TEST(fmt_format, writes_every_duration_as_the_case_says) {
    ASSERT_NE(fmt::format("{:%H}", fmt::localtime(std::time_t{0})), "00")
        << "the test runs in a zone east of UTC";
    for (const format_case& c : cases) {
        SCOPED_TRACE(c.spec);
        EXPECT_EQ(fmt::format(fmt::runtime(c.spec), fixed), c.in_100ns);
        EXPECT_EQ(fmt::format(fmt::runtime(c.spec), floor<milliseconds>(fixed)), c.in_ms);
        EXPECT_EQ(fmt::format(fmt::runtime(c.spec), floor<seconds>(fixed)), c.in_s);
    }
    // Nanoseconds from 1601 hold only the years to 1893.
    const time_point<zel::clock, nanoseconds> finer(nanoseconds(1234567891));
    EXPECT_EQ(fmt::format("{:%T}", finer), "00:00:01.2345678") << "to_sys rounds it down to 100 ns";
}

TEST(fmt_format, writes_what_fmt_writes_for_the_same_instant_on_system_clock) {
    for (const zel::clock::time_point t : {fixed, zel::clock::now()}) {
        SCOPED_TRACE(fmt::format("file time {}", t.time_since_epoch().count()));
        for (const format_case& c : cases) {
            SCOPED_TRACE(c.spec);
            EXPECT_EQ(fmt::format(fmt::runtime(c.spec), t),
                      system_text(c.spec, zel::clock::to_sys(t)));
            EXPECT_EQ(fmt::format(fmt::runtime(c.spec), floor<seconds>(t)),
                      system_text(c.spec, zel::clock::to_sys(floor<seconds>(t))));
        }
    }
}

// Literal format strings, which C++20 checks as it compiles them.
TEST(fmt_format, takes_literal_time_formats) {
    const auto check = [](auto t) {
        const auto sys = zel::clock::to_sys(t);
        EXPECT_EQ(fmt::format("{:%F %T}", t), system_text("{:%F %T}", sys));
        EXPECT_EQ(fmt::format("{:%H:%M:%S}", t), system_text("{:%H:%M:%S}", sys));
        EXPECT_EQ(fmt::format("{}", t), system_text("{}", sys));
    };
    const zel::clock::time_point now = zel::clock::now();
    check(now);
    check(floor<seconds>(now));
    check(floor<milliseconds>(now));
}

TEST(fmt_format, keeps_zel_s_own_text_without_a_conversion) {
    EXPECT_EQ(fmt::format("{}", at(132223104000000000 + 1234567)), "2020-01-01 00:00:00.1234567");
    EXPECT_EQ(fmt::format("at {} UTC", at(0)), "at 1601-01-01 00:00:00.0000000 UTC");
    EXPECT_EQ(fmt::format("{:>30}", at(0)), "   1601-01-01 00:00:00.0000000");
    EXPECT_EQ(fmt::format("{:%>30}", at(0)), "%%%1601-01-01 00:00:00.0000000") << "'%' as a fill";
    EXPECT_EQ(fmt::format("{:.10}", at(0)), "1601-01-01") << "a string's precision cuts it";
    EXPECT_EQ(fmt::format("{}", at(-1)), "0000-00-00 00:00:00.0000000");
    EXPECT_EQ(fmt::format("{:%F %T}", at(-1)), "1600-12-31 23:59:59.9999999")
        << "a conversion writes the calendar before 1601";
    EXPECT_EQ(fmt::format("{:^21}", floor<seconds>(at(0))), " 1601-01-01 00:00:00 ");
}

TEST(fmt_format, refuses_what_fmt_refuses_for_system_clock) {
    EXPECT_THROW(static_cast<void>(fmt::format(fmt::runtime("{:%Q}"), fixed)), fmt::format_error);
    EXPECT_THROW(static_cast<void>(fmt::format(fmt::runtime("{:%H:%}"), fixed)), fmt::format_error);
}

TEST(std_format, writes_what_it_writes_for_the_same_instant_on_system_clock) {
#if defined(__cpp_lib_format) && __cpp_lib_format >= 201907L
    for (const zel::clock::time_point t : {fixed, zel::clock::now()}) {
        for (const format_case& c : cases) {
            SCOPED_TRACE(c.spec);
            const auto second = floor<seconds>(t);
            const auto sys = zel::clock::to_sys(t);
            const auto sys_second = zel::clock::to_sys(second);
            EXPECT_EQ(std::vformat(c.spec, std::make_format_args(t)),
                      std::vformat(c.spec, std::make_format_args(sys)));
            EXPECT_EQ(std::vformat(c.spec, std::make_format_args(second)),
                      std::vformat(c.spec, std::make_format_args(sys_second)));
            EXPECT_EQ(std::vformat(c.spec, std::make_format_args(t)),
                      fmt::format(fmt::runtime(c.spec), t));
        }
    }
    EXPECT_EQ(std::format("{:%F %T}", fixed), "2021-03-04 05:06:07.1234567");
    EXPECT_EQ(std::format("{:%H:%M:%S}", floor<seconds>(fixed)), "05:06:07");
    EXPECT_EQ(std::format("{}", floor<milliseconds>(fixed)), "2021-03-04 05:06:07.123");
#else
    GTEST_SKIP() << "this standard library has no std::format (__cpp_lib_format)";
#endif
}

}  // namespace

// A logger that takes system_clock time points, given zel's: Debian's spdlog.
#include <chrono>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ostream_sink.h>

#include <zel/clock.hpp>

#include "system_clock.hpp"

namespace {

// One line per message: its time in UTC to the nanosecond, then the text.
class spdlog_line : public ::testing::Test {
protected:
    spdlog_line()
        : m_sink(std::make_shared<spdlog::sinks::ostream_sink_st>(m_text)),
          m_logger("zel", m_sink) {
        m_sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
            "%Y-%m-%d %H:%M:%S.%F %v", spdlog::pattern_time_type::utc, ""));
    }

    std::string log_at(zel::clock::time_point t) {
        m_text.str("");
        m_logger.log(zel::clock::to_sys(t), spdlog::source_loc{}, spdlog::level::info, "tick");
        return m_text.str();
    }

    // zel's own calendar form of the time point, to the millisecond, and the
    // 100 ns units below it: spdlog's nanoseconds end in 00.
    static std::string expected_line(zel::clock::time_point t) {
        const auto units = static_cast<std::uint64_t>(t.time_since_epoch().count());
        std::ostringstream os;
        os << zel::file_time(units);
        os.fill('0');
        os.width(4);
        os << units % 10000 << "00 tick";
        return os.str();
    }

    std::ostringstream m_text;
    std::shared_ptr<spdlog::sinks::ostream_sink_st> m_sink;
    spdlog::logger m_logger;
};

TEST_F(spdlog_line, shows_the_time_point_it_was_given) {
    const struct {
        std::int64_t file_time;
        const char* expected;
    } cases[] = {
        {134422353001234567, "2026-12-20 10:15:00.123456700 tick"},
        {116444736000000000, "1970-01-01 00:00:00.000000000 tick"},
        {125963012999999999, "2000-02-29 12:34:59.999999900 tick"},
    };
    for (const auto& c : cases) {
        const zel::clock::time_point t{zel::clock::duration(c.file_time)};
        EXPECT_EQ(c.expected, log_at(t));
        EXPECT_EQ(expected_line(t), log_at(t));
    }
}

TEST_F(spdlog_line, shows_zel_clock_now) {
    ZEL_REQUIRE_TICK_EDGES();
    const zel::clock::time_point t = zel::clock::now();
    EXPECT_EQ(expected_line(t), log_at(t));
}

}  // namespace

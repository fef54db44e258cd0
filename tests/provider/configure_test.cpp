// Choosing the provider's settings: before the first instance() they are
// checked and used; once the provider is made, configure refuses.
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zel/internal/platform/platform.hpp>
#include <zel/time_provider.hpp>

#include "system_clock.hpp"

namespace {

TEST(settings, values_that_cannot_work_are_refused_naming_the_setting) {
    struct invalid_case {
        const char* setting;
        void (*spoil)(zel::settings&);
    } const cases[] = {
        {"tolerance_us", [](zel::settings& s) { s.tolerance_us = 0; }},
        {"tolerance_us", [](zel::settings& s) { s.tolerance_us = -50; }},
        // Steps of seconds would never be corrected.
        {"tolerance_us", [](zel::settings& s) { s.tolerance_us = 15626; }},
        {"tolerance_us", [](zel::settings& s) { s.tolerance_us = INT_MAX; }},
        {"tolerance_ns", [](zel::settings& s) { s.tolerance_ns = -1; }},
        {"tolerance_ns", [](zel::settings& s) { s.tolerance_ns = 15625001; }},
        {"source", [](zel::settings& s) { s.source = static_cast<zel::sync_source>(2); }},
        {"min_rate_error", [](zel::settings& s) { s.min_rate_error = std::nan(""); }},
        {"min_rate_error", [](zel::settings& s) { s.min_rate_error = -1e-7; }},
        // The rate would never be corrected.
        {"min_rate_error", [](zel::settings& s) { s.min_rate_error = 1e-5; }},
        {"min_rate_error", [](zel::settings& s) { s.min_rate_error = 1.0; }},
        {"min_rate_error", [](zel::settings& s) { s.min_rate_error = 1e300; }},
        {"min_rate_error", [](zel::settings& s) { s.min_rate_error = HUGE_VAL; }},
        // The tuner would spin, and never take its quit.
        {"min_interval_ms", [](zel::settings& s) { s.min_interval_ms = 9; }},
        {"min_interval_ms",
         [](zel::settings& s) {
             s.min_interval_ms = 0;
             s.max_interval_ms = 0;
         }},
        {"min_interval_ms", [](zel::settings& s) { s.min_interval_ms = -1; }},
        {"max_interval_ms", [](zel::settings& s) { s.max_interval_ms = s.min_interval_ms - 1; }},
        // Rounds weeks apart: the tuner would as well not run.
        {"min_interval_ms",
         [](zel::settings& s) { s.min_interval_ms = s.max_interval_ms = INT_MAX; }},
        {"max_interval_ms", [](zel::settings& s) { s.max_interval_ms = 3600001; }},
    };
    for (const invalid_case& c : cases) {
        zel::settings s;
        c.spoil(s);
        try {
            zel::time_provider::configure(s);
            ADD_FAILURE() << c.setting << ": accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_THAT(e.what(), ::testing::HasSubstr(c.setting));
        }
    }
    // The edges of what works.
    zel::settings edges;
    edges.tolerance_us = 15625;
    edges.min_rate_error = 9.99e-6;
    edges.min_interval_ms = edges.max_interval_ms = 10;
    EXPECT_NO_THROW(edges.validate());
    edges.tolerance_ns = 15625000;
    EXPECT_NO_THROW(edges.validate());
    edges.tolerance_ns = 1;
    EXPECT_NO_THROW(edges.validate());
    edges.min_interval_ms = edges.max_interval_ms = 3600000;
    EXPECT_NO_THROW(edges.validate());
    // A tolerance in ns replaces tolerance_us, which is then not looked at.
    edges.tolerance_us = 0;
    EXPECT_NO_THROW(edges.validate());
    EXPECT_NO_THROW(zel::settings{}.validate());
    EXPECT_NO_THROW(zel::settings::precise().validate());
    EXPECT_NO_THROW(zel::settings::continuous_ticks().validate());
}

TEST(settings, a_tolerance_in_nanoseconds_replaces_the_one_in_microseconds) {
    zel::settings s;
    EXPECT_EQ(s.tolerance_in_ns(), 50000);
    s.tolerance_ns = 250;
    EXPECT_EQ(s.tolerance_in_ns(), 250);
}

bool same(const zel::settings& a, const zel::settings& b) {
    return a.tolerance_us == b.tolerance_us && a.sync_priority == b.sync_priority &&
           a.min_rate_error == b.min_rate_error && a.max_interval_ms == b.max_interval_ms &&
           a.min_interval_ms == b.min_interval_ms && a.affinity_mask == b.affinity_mask &&
           a.tolerance_ns == b.tolerance_ns && a.source == b.source && a.mode == b.mode &&
           a.continuous == b.continuous && a.fitted_rate == b.fitted_rate;
}

// Until the provider is made, configure may be called from any thread; what
// it stores is always one caller's settings, whole.
TEST(time_provider, configures_at_once_leave_one_of_the_settings_whole) {
    zel::settings a;
    a.tolerance_us = 7;
    a.min_rate_error = 1e-8;
    a.max_interval_ms = 7000;
    a.min_interval_ms = 70;
    a.affinity_mask = 0x7;
    zel::settings b;
    b.tolerance_us = 9;
    b.min_rate_error = 3e-8;
    b.max_interval_ms = 9000;
    b.min_interval_ms = 90;
    b.affinity_mask = 0x9;
    const zel::settings before = zel::time_provider::configuration();
    try {
        zel::time_provider::configure(before);
    } catch (const std::logic_error&) {
        GTEST_SKIP() << "the provider was made before this test";
    }
    std::atomic<bool> writing{true};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (writing.load()) {
            const zel::settings seen = zel::time_provider::configuration();
            if (!same(seen, a) && !same(seen, b) && !same(seen, before)) ++torn;
        }
    });
    std::vector<std::thread> writers;
    for (const zel::settings* chosen : {&a, &b}) {
        writers.emplace_back([chosen] {
            for (int i = 0; i < 20000; ++i) zel::time_provider::configure(*chosen);
        });
    }
    for (std::thread& writer : writers) writer.join();
    writing = false;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    const zel::settings after = zel::time_provider::configuration();
    EXPECT_TRUE(same(after, a) || same(after, b));
    zel::time_provider::configure(before);
}

// One process, one provider: this test makes it, so it runs last in its own
// program.
TEST(time_provider, is_made_with_the_configured_settings_and_then_refuses_others) {
    ZEL_REQUIRE_TICK_EDGES();
    // Processors the process does not have: the provider must be made with
    // them and fail, which shows the settings reached it.
    std::uintptr_t process_mask = 0;
    ASSERT_TRUE(zel::internal::native::platform::process_affinity(&process_mask));
    if (~process_mask == 0) GTEST_SKIP() << "the process has every processor a mask can name";
    zel::settings elsewhere;
    elsewhere.affinity_mask = ~process_mask;
    zel::time_provider::configure(elsewhere);
    EXPECT_THROW(zel::time_provider::instance(), std::runtime_error);

    // No provider was made, so configure may be called again.
    zel::time_provider::configure(zel::settings::precise());
    zel::time_provider& provider = zel::time_provider::instance();
    zel::FILETIME ft;
    EXPECT_TRUE(provider.get_file_time(&ft));
    // What only these settings need reached the provider's making with them.
    const zel::provider_status made = zel::time_provider::status();
    EXPECT_EQ(made.source, zel::sync_source::precise_time);
    EXPECT_EQ(made.mode, zel::tracking_mode::continuous);
    try {
        zel::time_provider::configure(zel::settings{});
        FAIL() << "configured a provider that is already made";
    } catch (const std::logic_error& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("already made"));
    }
    EXPECT_EQ(&zel::time_provider::instance(), &provider);
}

// A configure that races the first instance() either takes effect for that
// construction or throws: it is never silently lost.
TEST(time_provider, a_configure_while_the_provider_is_made_takes_effect_or_throws) {
    ZEL_REQUIRE_TICK_EDGES();
    try {
        zel::time_provider::configure(zel::settings{});
    } catch (const std::logic_error&) {
        GTEST_SKIP() << "the provider was made before this test";
    }
    std::atomic<bool> making{true};
    std::atomic<int> taken{0};
    int refused = 0;
    zel::settings last_taken;
    std::thread chooser([&] {
        for (int i = 0; making.load(); ++i) {
            zel::settings s;
            s.tolerance_us = 1 + i % 1000;
            try {
                zel::time_provider::configure(s);
                last_taken = s;
                ++taken;
            } catch (const std::logic_error& e) {
                EXPECT_THAT(e.what(), ::testing::HasSubstr("configure it before"));
                ++refused;
            }
        }
    });
    while (taken.load() < 10) std::this_thread::yield();
    zel::time_provider::instance();
    making = false;
    chooser.join();
    EXPECT_GT(refused, 0) << "the construction takes long enough to be raced";
    EXPECT_EQ(zel::time_provider::configuration().tolerance_us, last_taken.tolerance_us)
        << "made with the last settings configure took";
}

}  // namespace

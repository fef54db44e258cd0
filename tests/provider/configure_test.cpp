// Choosing the provider's settings: before the first instance() they are
// checked and used; once the provider is made, configure refuses.
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zel/internal/platform.hpp>
#include <zel/time_provider.hpp>

#include "system_clock.hpp"

namespace {

TEST(settings, invalid_values_name_the_setting) {
    struct invalid_case {
        const char* setting;
        void (*spoil)(zel::settings&);
    } const cases[] = {
        {"tolerance_us", [](zel::settings& s) { s.tolerance_us = 0; }},
        {"tolerance_us", [](zel::settings& s) { s.tolerance_us = -50; }},
        {"min_rate_error", [](zel::settings& s) { s.min_rate_error = std::nan(""); }},
        {"min_rate_error", [](zel::settings& s) { s.min_rate_error = -1e-7; }},
        {"min_interval_ms", [](zel::settings& s) { s.min_interval_ms = -1; }},
        {"min_interval_ms", [](zel::settings& s) { s.min_interval_ms = s.max_interval_ms + 1; }},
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
    EXPECT_NO_THROW(zel::settings{}.validate());
    EXPECT_NO_THROW(zel::settings::precise().validate());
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
    try {
        zel::time_provider::configure(zel::settings{});
        FAIL() << "configured a provider that is already made";
    } catch (const std::logic_error& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("already made"));
    }
    EXPECT_EQ(&zel::time_provider::instance(), &provider);
}

}  // namespace

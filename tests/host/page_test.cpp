#include <zel/internal/host/directory.hpp>
#include <zel/internal/host/page.hpp>
#include <zel/settings.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <random>
#include <set>
#include <string>

#include "named_case.hpp"

namespace {

using zel::internal::check_page;
using zel::internal::host_page;
using zel::internal::page_expectation;
using zel::internal::sync_point;
using zel::internal::time_data;

constexpr double rate = 3e9;
constexpr std::uint64_t page_number = 0x5eed;
constexpr std::int64_t counter_now = 5000000000000;
constexpr std::uint64_t system_now = 134000000000000000ull;

bool alive(std::uint64_t pid, std::uint64_t start) {
    return pid == 42 && start == 7;
}

// A page as a publisher leaves it, and a reader that expects just that.
struct page_fixture {
    alignas(8) unsigned char bytes[sizeof(host_page)];
    page_expectation expect{zel::internal::settings_digest(zel::settings()),
                            page_number,
                            1,
                            rate,
                            counter_now,
                            system_now,
                            true,
                            &alive};

    page_fixture() {
        std::memset(bytes, 0, sizeof bytes);
        host_page& p = page();
        new (&p.calibration) zel::internal::calibration_buffer();
        new (&p.reference) zel::internal::calibration_buffer();
        p.magic.store(zel::internal::host_page_magic);
        p.layout.store(zel::internal::host_page_layout);
        p.size.store(sizeof(host_page));
        p.settings_digest.store(expect.digest);
        p.nonce.store(page_number);
        p.state.store(zel::internal::page_ready);
        p.counter_kind.store(1);
        p.nominal_frequency.store(static_cast<std::int64_t>(rate));
        p.accuracy_threshold.store(3000);
        p.publisher_pid.store(42);
        p.publisher_start.store(7);
        publish(at(counter_now - 3000000000, system_now - 10000000));
    }

    host_page& page() { return *reinterpret_cast<host_page*>(bytes); }

    static time_data at(std::int64_t counter, std::uint64_t filetime) {
        time_data td;
        td.point = sync_point(counter, filetime, 10, 156250);
        td.set_frequency(rate);
        return td;
    }

    void publish(const time_data& td) {
        page().reference.publish(td);
        page().calibration.publish(td);
    }

    const char* check(std::size_t mapped = sizeof(host_page)) {
        return check_page(page(), mapped, expect);
    }
};

TEST(host_page, a_page_as_its_publisher_leaves_it_is_taken) {
    page_fixture f;
    EXPECT_EQ(nullptr, f.check());
}

struct refusal_case : zel_test::named_case<refusal_case> {
    void (*spoil)(page_fixture&);
    const char* message;
};

class host_page_refusal : public ::testing::TestWithParam<refusal_case> {};

TEST_P(host_page_refusal, is_refused_with_its_reason) {
    page_fixture f;
    GetParam().spoil(f);
    const char* why = f.check();
    ASSERT_NE(nullptr, why);
    EXPECT_STREQ(GetParam().message, why);
}

INSTANTIATE_TEST_SUITE_P(
    every_check, host_page_refusal,
    ::testing::Values(
        refusal_case{{"wrong_magic"},
                     [](page_fixture& f) { f.page().magic.store(1); },
                     "wrong magic number"},
        refusal_case{{"another_layout"},
                     [](page_fixture& f) { f.page().layout.store(99); },
                     "another layout"},
        refusal_case{
            {"another_size"}, [](page_fixture& f) { f.page().size.store(64); }, "another size"},
        refusal_case{{"other_settings"},
                     [](page_fixture& f) {
                         f.expect.digest = zel::internal::settings_digest(zel::settings::precise());
                     },
                     "made with other settings"},
        refusal_case{{"a_page_of_another_number"},
                     [](page_fixture& f) { f.expect.nonce = page_number + 1; },
                     "not the page its name gives"},
        refusal_case{{"being_made"}, [](page_fixture& f) { f.page().state.store(0); }, "not ready"},
        refusal_case{{"another_counter"},
                     [](page_fixture& f) { f.expect.counter_kind = 2; },
                     "made for another counter"},
        refusal_case{{"nominal_rate_of_another_counter"},
                     [](page_fixture& f) { f.page().nominal_frequency.store(1000000000); },
                     "a nominal rate that is not this counter's"},
        refusal_case{{"negative_threshold"},
                     [](page_fixture& f) { f.page().accuracy_threshold.store(-1); },
                     "an accuracy threshold out of range"},
        refusal_case{{"unknown_source"},
                     [](page_fixture& f) { f.page().precise.store(7); },
                     "an unknown source"},
        refusal_case{{"calibration_all_ones"},
                     [](page_fixture& f) {
                         std::memset(static_cast<void*>(&f.page().calibration), 0xFF,
                                     sizeof f.page().calibration);
                     },
                     "a rate outside this counter's range"},
        refusal_case{{"rate_three_percent_off"},
                     [](page_fixture& f) {
                         time_data td = page_fixture::at(counter_now, system_now);
                         td.set_frequency(rate * 1.03);
                         f.publish(td);
                     },
                     "a rate outside this counter's range"},
        refusal_case{{"rates_that_disagree"},
                     [](page_fixture& f) {
                         time_data td = page_fixture::at(counter_now, system_now);
                         td.counts_per_100ns *= 1.001;
                         f.publish(td);
                     },
                     "a rate outside this counter's range"},
        refusal_case{{"time_a_second_ahead"},
                     [](page_fixture& f) {
                         f.publish(page_fixture::at(counter_now, system_now + 10000000));
                     },
                     "a time far from the system clock"},
        refusal_case{{"time_a_day_behind"},
                     [](page_fixture& f) {
                         f.publish(page_fixture::at(counter_now, system_now - 864000000000ull));
                     },
                     "a time far from the system clock"},
        refusal_case{{"time_beyond_file_times"},
                     [](page_fixture& f) {
                         f.publish(page_fixture::at(counter_now, ~std::uint64_t{0} - 5));
                     },
                     "a time that is none"},
        refusal_case{{"publisher_gone"},
                     [](page_fixture& f) { f.page().publisher_pid.store(43); },
                     "a publisher that no longer exists"},
        refusal_case{{"publisher_pid_reused"},
                     [](page_fixture& f) { f.page().publisher_start.store(8); },
                     "a publisher that no longer exists"}),
    zel_test::case_name());

TEST(host_page, a_mapping_shorter_than_the_page_is_refused_before_it_is_read) {
    page_fixture f;
    EXPECT_STREQ("the page is too small", f.check(sizeof(host_page) - 1));
    EXPECT_STREQ("the page is too small", f.check(0));
}

TEST(host_page, its_publisher_takes_it_without_asking_whether_it_lives) {
    page_fixture f;
    f.page().publisher_pid.store(0);
    f.expect.check_publisher = false;
    EXPECT_EQ(nullptr, f.check());
}

TEST(host_page, a_torn_inactive_buffer_does_not_keep_readers_from_the_current_one) {
    // A publisher that died while it wrote left the buffer readers do not
    // use half written.
    page_fixture f;
    f.publish(page_fixture::at(counter_now - 1000, system_now - 1));
    time_data before;
    ASSERT_TRUE(f.page().calibration.try_read(before, 1));
    // Two publications: readers are directed to the first buffer, and the
    // next one writes the second. Spoil that one.
    unsigned char* raw = reinterpret_cast<unsigned char*>(&f.page().calibration);
    const std::size_t slot = sizeof(zel::internal::time_data_slot);
    std::memset(raw + slot, 0xFF, slot);
    time_data after;
    ASSERT_TRUE(f.page().calibration.try_read(after, 1));
    EXPECT_EQ(before.point, after.point);
    EXPECT_EQ(nullptr, f.check());
}

// Every page of random bytes is refused with one of the reasons, and none
// crashes or hangs the check; nor does a good page with a few bytes changed.
TEST(host_page, random_pages_are_refused_with_a_reason_and_spoiled_ones_never_crash) {
    const std::set<std::string> reasons = {"wrong magic number",
                                           "another layout",
                                           "another size",
                                           "made with other settings",
                                           "not the page its name gives",
                                           "not ready",
                                           "made for another counter",
                                           "a nominal rate that is not this counter's",
                                           "an accuracy threshold out of range",
                                           "an unknown source",
                                           "a calibration that never reads whole",
                                           "a rate outside this counter's range",
                                           "a time that is none",
                                           "a time far from the system clock",
                                           "a reference sync point ahead of the time",
                                           "a publisher that no longer exists"};
    std::mt19937_64 random(20261221);
    constexpr int pages = 100000;
    page_fixture f;
    for (int i = 0; i < pages; ++i) {
        for (std::size_t b = 0; b < sizeof f.bytes; b += 8) {
            const std::uint64_t word = random();
            std::memcpy(f.bytes + b, &word, 8);
        }
        // Now and then a page that gets past the first checks.
        if (i % 4 == 0) f.page().magic.store(zel::internal::host_page_magic);
        if (i % 8 == 0) {
            f.page().layout.store(zel::internal::host_page_layout);
            f.page().size.store(sizeof(host_page));
            f.page().settings_digest.store(f.expect.digest);
            f.page().nonce.store(page_number);
            f.page().state.store(zel::internal::page_ready);
        }
        const char* why = f.check();
        ASSERT_NE(nullptr, why) << "page " << i;
        ASSERT_EQ(1u, reasons.count(why)) << why;
    }
    int taken = 0;
    for (int i = 0; i < pages; ++i) {
        page_fixture good;
        const int changes = 1 + static_cast<int>(random() % 8);
        for (int c = 0; c < changes; ++c) {
            good.bytes[random() % sizeof good.bytes] = static_cast<unsigned char>(random());
        }
        const char* why = good.check();
        if (!why) {
            ++taken;
        } else {
            ASSERT_EQ(1u, reasons.count(why)) << why;
        }
    }
    // Most bytes of a page are reports and padding, which the check need
    // not trust.
    EXPECT_GT(taken, 0);
    EXPECT_LT(taken, pages);
}

// A follower takes the publisher for stopped once its heartbeat is older
// than the stale limit; a beat stamped by a processor that read the counter
// a little later than the follower's is fresh.
// Over tick edges the publisher may poll long for an edge, and its followers
// can wait longer before they answer alone.
TEST(host_page, the_heartbeat_tells_a_running_publisher_from_a_stopped_one) {
    using zel::internal::precise_page_stale_seconds;
    using zel::internal::tick_page_stale_seconds;
    const struct {
        const char* what;
        bool precise;
        double age_seconds;
        bool fresh;
    } cases[] = {
        {"just now", true, 0.0, true},
        {"a round ago", true, 0.1, true},
        {"at the limit", true, precise_page_stale_seconds, true},
        {"past the limit", true, precise_page_stale_seconds + 0.01, false},
        {"past the precise limit, over tick edges", false, precise_page_stale_seconds + 0.01, true},
        {"past the tick edges' limit", false, tick_page_stale_seconds + 0.01, false},
        {"a minute ago", false, 60.0, false},
        {"from a processor a little ahead", true, -0.001, true},
    };
    for (const auto& c : cases) {
        page_fixture f;
        f.page().precise.store(c.precise ? 1 : 0);
        f.page().heartbeat.store(counter_now - static_cast<std::int64_t>(c.age_seconds * rate));
        EXPECT_EQ(c.fresh, zel::internal::page_is_fresh(f.page(), counter_now)) << c.what;
    }
    page_fixture unknown_rate;
    unknown_rate.page().nominal_frequency.store(0);
    unknown_rate.page().heartbeat.store(counter_now);
    EXPECT_FALSE(zel::internal::page_is_fresh(unknown_rate.page(), counter_now));
}

// What a reader is shown against the system's precise time, to the
// nanosecond the precise time has beyond its 100 ns unit.
TEST(host_page, the_shown_time_is_compared_with_the_precise_time_to_the_nanosecond) {
    const time_data td = page_fixture::at(counter_now, system_now);
    const struct {
        const char* what;
        std::int64_t counts_later;
        zel::internal::precise_instant system;
        double ns;
    } cases[] = {
        {"the same instant", 0, {system_now, 0}, 0.0},
        {"30 ns into the unit", 0, {system_now, 30}, -30.0},
        {"a microsecond behind", 3000, {system_now + 20, 0}, -1000.0},
        {"200 ms ahead", 600000000, {system_now, 0}, 200e6},
    };
    for (const auto& c : cases) {
        double ns = 0.0;
        ASSERT_TRUE(
            zel::internal::shown_minus_system_ns(td, counter_now + c.counts_later, c.system, &ns))
            << c.what;
        EXPECT_DOUBLE_EQ(c.ns, ns) << c.what;
    }
    time_data none = td;
    none.set_frequency(0.0);
    double ns = 0.0;
    EXPECT_FALSE(zel::internal::shown_minus_system_ns(none, counter_now + 1, {system_now, 0}, &ns));
}

// The directory is taken whole or not at all: a record cut short, torn or
// written by anything else is no record.
TEST(host_directory, only_a_record_written_whole_is_taken) {
    using zel::internal::host_directory;
    host_directory good;
    good.state = zel::internal::page_named;
    good.holder_pid = 42;
    good.page_id = 7;
    good.nonce = page_number;
    zel::internal::seal(good);
    EXPECT_TRUE(zel::internal::whole(good));
    const struct {
        const char* what;
        void (*spoil)(host_directory&);
    } cases[] = {
        {"all zero (a file just made)", [](host_directory& d) { d = host_directory(); }},
        {"another word torn", [](host_directory& d) { d.page_id ^= 1; }},
        {"the checksum torn", [](host_directory& d) { d.checksum ^= 1; }},
        {"another layout, sealed",
         [](host_directory& d) {
             d.layout = 9;
             zel::internal::seal(d);
         }},
        {"an unknown state, sealed",
         [](host_directory& d) {
             d.state = 3;
             zel::internal::seal(d);
         }},
    };
    for (const auto& c : cases) {
        host_directory d = good;
        c.spoil(d);
        EXPECT_FALSE(zel::internal::whole(d)) << c.what;
    }
}

}  // namespace

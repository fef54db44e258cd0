// The status in Prometheus's text formats, to the byte.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <limits>
#include <locale>
#include <new>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>

#include <gtest/gtest.h>

#include <zel/openmetrics.hpp>
#include <zel/time_provider.hpp>

#include "named_case.hpp"
#include "precise_status.hpp"

namespace {

// Counts the allocations of this program while `counting` is set.
bool counting = false;
int allocations = 0;

}  // namespace

// GCC sees free() take what operator new returned, once both are inlined: it
// is this program's own operator new, from malloc.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
    if (counting) ++allocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept {
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

using zel_test::bounded_status;
using zel_test::precise_status;

std::string written(const zel::provider_status& s, zel::metrics_format format) {
    std::ostringstream out;
    zel::write_metrics(out, s, format);
    return out.str();
}

TEST(openmetrics, writes_every_figure_in_base_units) {
    EXPECT_EQ(written(precise_status(), zel::metrics_format::openmetrics),
              "# HELP zel_provider The zel library's version, how its time provider tracks the "
              "system clock, and whose calibration it answers from.\n"
              "# TYPE zel_provider info\n"
              "zel_provider_info{version=\"0.2.0\",source=\"precise_time\",mode=\"continuous\","
              "fitted_rate=\"true\",role=\"own\",counter=\"tsc\"} 1\n"
              "# HELP zel_calibrated 1 when a calibration is published and queries answer from "
              "it.\n"
              "# TYPE zel_calibrated gauge\n"
              "zel_calibrated 1\n"
              "# HELP zel_tolerance_seconds The drift from the system clock that the tuner "
              "tolerates.\n"
              "# TYPE zel_tolerance_seconds gauge\n"
              "# UNIT zel_tolerance_seconds seconds\n"
              "zel_tolerance_seconds 2e-07\n"
              "# HELP zel_drift_seconds The last round's drift, zel's time minus the system "
              "clock's.\n"
              "# TYPE zel_drift_seconds gauge\n"
              "# UNIT zel_drift_seconds seconds\n"
              "zel_drift_seconds -3.5e-08\n"
              "# HELP zel_drift_accuracy_seconds How accurately the last round's drift was "
              "measured.\n"
              "# TYPE zel_drift_accuracy_seconds gauge\n"
              "# UNIT zel_drift_accuracy_seconds seconds\n"
              "zel_drift_accuracy_seconds 1.25e-08\n"
              "# HELP zel_frequency_hertz The counter frequency that queries convert with.\n"
              "# TYPE zel_frequency_hertz gauge\n"
              "# UNIT zel_frequency_hertz hertz\n"
              "zel_frequency_hertz 2400000000.5\n"
              "# HELP zel_rate_offset_ratio How far the published counter frequency is from the "
              "counter's nominal one (positive: the counter runs fast against the system "
              "clock).\n"
              "# TYPE zel_rate_offset_ratio gauge\n"
              "# UNIT zel_rate_offset_ratio ratio\n"
              "zel_rate_offset_ratio -1.25e-07\n"
              "# HELP zel_last_sync_timestamp_seconds When the last sync point was taken, by the "
              "system clock.\n"
              "# TYPE zel_last_sync_timestamp_seconds gauge\n"
              "# UNIT zel_last_sync_timestamp_seconds seconds\n"
              "zel_last_sync_timestamp_seconds 1797848100.1234567\n"
              "# HELP zel_last_round_timestamp_seconds When the last tuning round ran, by the "
              "system clock.\n"
              "# TYPE zel_last_round_timestamp_seconds gauge\n"
              "# UNIT zel_last_round_timestamp_seconds seconds\n"
              "zel_last_round_timestamp_seconds 1797848100.0000000\n"
              "# HELP zel_sync_points Sync points taken since the provider was made.\n"
              "# TYPE zel_sync_points counter\n"
              "zel_sync_points_total 17\n"
              "# HELP zel_rounds Tuning rounds run.\n"
              "# TYPE zel_rounds counter\n"
              "zel_rounds_total 16\n"
              "# HELP zel_failed_rounds Pieces of upkeep that found no usable sync point in "
              "time.\n"
              "# TYPE zel_failed_rounds counter\n"
              "zel_failed_rounds_total 1\n"
              "# HELP zel_clock_steps Steps of the system clock that re-anchored the "
              "calibration.\n"
              "# TYPE zel_clock_steps counter\n"
              "zel_clock_steps_total 2\n"
              "# EOF\n");
}

// Where the calibration comes from is a label of the info series: a
// takeover shows as the same host's series with another role.
TEST(openmetrics, names_the_providers_role) {
    const struct {
        zel::provider_role role;
        const char* label;
    } cases[] = {
        {zel::provider_role::own, "role=\"own\""},
        {zel::provider_role::publisher, "role=\"publisher\""},
        {zel::provider_role::follower, "role=\"follower\""},
        {zel::provider_role::fallback, "role=\"fallback\""},
    };
    for (const auto& c : cases) {
        zel::provider_status s = precise_status();
        s.role = c.role;
        for (const auto format :
             {zel::metrics_format::openmetrics, zel::metrics_format::prometheus_text}) {
            const std::string text = written(s, format);
            const std::size_t info = text.find("zel_provider_info{");
            ASSERT_NE(info, std::string::npos);
            EXPECT_NE(text.substr(info, text.find('\n', info) - info).find(c.label),
                      std::string::npos)
                << c.label;
        }
    }
}

// The older format names each family as its sample, has no info type, no
// UNIT and no # EOF; the samples are the same.
TEST(openmetrics, the_prometheus_text_format_differs_only_in_its_metadata) {
    const zel::provider_status s = precise_status();
    const std::string text = written(s, zel::metrics_format::prometheus_text);
    EXPECT_EQ(text.find("# UNIT"), std::string::npos);
    EXPECT_EQ(text.find("# EOF"), std::string::npos);
    EXPECT_NE(text.find("# HELP zel_provider_info The zel library's"), std::string::npos);
    EXPECT_NE(text.find("# TYPE zel_provider_info gauge\n"), std::string::npos);
    EXPECT_NE(text.find("# HELP zel_rounds_total Tuning rounds run.\n"
                        "# TYPE zel_rounds_total counter\n"
                        "zel_rounds_total 16\n"),
              std::string::npos);

    // Dropping the metadata leaves the same samples in both.
    auto samples = [](const std::string& exposition) {
        std::istringstream in(exposition);
        std::string line;
        std::string kept;
        while (std::getline(in, line)) {
            if (line.rfind("#", 0) != 0) kept += line + "\n";
        }
        return kept;
    };
    EXPECT_EQ(samples(text), samples(written(s, zel::metrics_format::openmetrics)));
}

TEST(openmetrics, a_provider_not_made_says_its_version_and_that_it_is_not_calibrated) {
    const char* const openmetrics =
        "# HELP zel_provider The zel library's version, how its time provider tracks the system "
        "clock, and whose calibration it answers from.\n"
        "# TYPE zel_provider info\n"
        "zel_provider_info{version=\"0.2.0\"} 1\n"
        "# HELP zel_calibrated 1 when a calibration is published and queries answer from it.\n"
        "# TYPE zel_calibrated gauge\n"
        "zel_calibrated 0\n"
        "# EOF\n";
    EXPECT_EQ(written(zel::provider_status{}, zel::metrics_format::openmetrics), openmetrics);
    // This program never makes the provider.
    const zel::provider_status live = zel::time_provider::status();
    ASSERT_FALSE(live.made);
    EXPECT_EQ(written(live, zel::metrics_format::openmetrics), openmetrics);

    // A status claiming calibration without a provider is not believed.
    zel::provider_status odd;
    odd.calibrated = true;
    odd.rounds = 5;
    EXPECT_EQ(written(odd, zel::metrics_format::openmetrics), openmetrics);
}

TEST(openmetrics, a_time_not_yet_taken_is_left_out) {
    zel::provider_status s = precise_status();
    s.last_round_filetime = 0;
    const std::string text = written(s, zel::metrics_format::openmetrics);
    EXPECT_NE(text.find("zel_last_sync_timestamp_seconds 1797848100.1234567\n"), std::string::npos);
    EXPECT_EQ(text.find("zel_last_round_timestamp"), std::string::npos);
    s.last_sync_filetime = 0;
    EXPECT_EQ(written(s, zel::metrics_format::openmetrics).find("timestamp"), std::string::npos);
}

// The bound comes after every other series, so that asking for it changes
// nothing before it.
TEST(openmetrics, writes_the_bound_once_asked_after_the_rest) {
    std::string before = written(precise_status(), zel::metrics_format::openmetrics);
    before.resize(before.size() - 6);  // # EOF
    EXPECT_EQ(written(bounded_status(), zel::metrics_format::openmetrics),
              before +
                  "# HELP zel_time_bound_status The error bound's status: synchronised, "
                  "holdover and assumed give an interval that holds true UTC, unknown and "
                  "disrupted give none.\n"
                  "# TYPE zel_time_bound_status stateset\n"
                  "zel_time_bound_status{zel_time_bound_status=\"unknown\"} 0\n"
                  "zel_time_bound_status{zel_time_bound_status=\"synchronised\"} 1\n"
                  "zel_time_bound_status{zel_time_bound_status=\"holdover\"} 0\n"
                  "zel_time_bound_status{zel_time_bound_status=\"disrupted\"} 0\n"
                  "zel_time_bound_status{zel_time_bound_status=\"assumed\"} 0\n"
                  "# HELP zel_time_bound_seconds The half-width of the interval that holds true "
                  "UTC now.\n"
                  "# TYPE zel_time_bound_seconds gauge\n"
                  "# UNIT zel_time_bound_seconds seconds\n"
                  "zel_time_bound_seconds 0.00025\n"
                  "# HELP zel_time_bound_age_seconds How long ago the bound's source last "
                  "measured the system clock.\n"
                  "# TYPE zel_time_bound_age_seconds gauge\n"
                  "# UNIT zel_time_bound_age_seconds seconds\n"
                  "zel_time_bound_age_seconds 12.5\n"
                  "# HELP zel_time_bound_source Where the system clock's error against UTC comes "
                  "from.\n"
                  "# TYPE zel_time_bound_source stateset\n"
                  "zel_time_bound_source{zel_time_bound_source=\"none\"} 0\n"
                  "zel_time_bound_source{zel_time_bound_source=\"chrony\"} 1\n"
                  "zel_time_bound_source{zel_time_bound_source=\"adjtimex\"} 0\n"
                  "zel_time_bound_source{zel_time_bound_source=\"vmclock\"} 0\n"
                  "zel_time_bound_source{zel_time_bound_source=\"assumed\"} 0\n"
                  "# EOF\n");

    // The older format has no state sets: they are gauges there, with the
    // same samples.
    const std::string text = written(bounded_status(), zel::metrics_format::prometheus_text);
    EXPECT_NE(text.find("# TYPE zel_time_bound_status gauge\n"
                        "zel_time_bound_status{zel_time_bound_status=\"unknown\"} 0\n"),
              std::string::npos);
    EXPECT_NE(text.find("# TYPE zel_time_bound_source gauge\n"), std::string::npos);
    EXPECT_EQ(text.find("stateset"), std::string::npos);
}

// Until a query asks, the page is what it was, whatever the fields hold.
TEST(openmetrics, leaves_the_bound_out_until_asked) {
    zel::provider_status s = bounded_status();
    s.bound_asked = false;
    EXPECT_EQ(written(s, zel::metrics_format::openmetrics),
              written(precise_status(), zel::metrics_format::openmetrics));
    // Nor has a provider not yet made any.
    zel::provider_status not_made;
    not_made.bound_asked = true;
    EXPECT_EQ(written(not_made, zel::metrics_format::openmetrics).find("zel_time_bound"),
              std::string::npos);
}

// The sample lines of one family, in order.
std::string samples_of(const std::string& page, const std::string& name) {
    std::istringstream in(page);
    std::string kept;
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, name.size(), name) == 0 &&
            (line[name.size()] == '{' || line[name.size()] == ' '))
            kept += line + "\n";
    }
    return kept;
}

std::string state_set(const char* name, const char* const (&states)[5], int current) {
    std::string text;
    for (int i = 0; i < 5; ++i) {
        text += std::string(name) + "{" + name + "=\"" + states[i] + "\"} " +
                (i == current ? "1" : "0") + "\n";
    }
    return text;
}

// Every status: one state true, the half-width only where an interval
// holds, the age only where the source says; a value that names no status
// has no state true.
TEST(openmetrics, writes_every_status_of_the_bound) {
    const char* const statuses[5] = {"unknown", "synchronised", "holdover", "disrupted", "assumed"};
    const struct {
        zel::bound_status status;
        int state;
        bool half_width;
    } cases[] = {
        {zel::bound_status::unknown, 0, false},
        {zel::bound_status::synchronised, 1, true},
        {zel::bound_status::holdover, 2, true},
        {zel::bound_status::disrupted, 3, false},
        {zel::bound_status::assumed, 4, true},
        {static_cast<zel::bound_status>(9), -1, false},
        {static_cast<zel::bound_status>(-1), -1, false},
    };
    for (const auto& c : cases) {
        for (const double age : {3.0, -1.0}) {
            zel::provider_status s = bounded_status();
            s.bound = c.status;
            s.bound_age_seconds = age;
            const std::string page = written(s, zel::metrics_format::openmetrics);
            const int as_int = static_cast<int>(c.status);
            EXPECT_EQ(samples_of(page, "zel_time_bound_status"),
                      state_set("zel_time_bound_status", statuses, c.state))
                << as_int;
            EXPECT_EQ(samples_of(page, "zel_time_bound_seconds"),
                      c.half_width ? "zel_time_bound_seconds 0.00025\n" : "")
                << as_int;
            EXPECT_EQ(samples_of(page, "zel_time_bound_age_seconds"),
                      age >= 0 ? "zel_time_bound_age_seconds 3\n" : "")
                << as_int;
            EXPECT_EQ(page.find("zel_time_bound_seconds") == std::string::npos, !c.half_width);
        }
    }
}

TEST(openmetrics, writes_every_source_of_the_bound) {
    const char* const sources[5] = {"none", "chrony", "adjtimex", "vmclock", "assumed"};
    const struct {
        zel::bound_source source;
        int state;
    } cases[] = {
        {zel::bound_source::none, 0},     {zel::bound_source::chrony, 1},
        {zel::bound_source::adjtimex, 2}, {zel::bound_source::vmclock, 3},
        {zel::bound_source::assumed, 4},  {static_cast<zel::bound_source>(5), -1},
    };
    for (const auto& c : cases) {
        zel::provider_status s = bounded_status();
        s.bound_from = c.source;
        EXPECT_EQ(
            samples_of(written(s, zel::metrics_format::prometheus_text), "zel_time_bound_source"),
            state_set("zel_time_bound_source", sources, c.state))
            << static_cast<int>(c.source);
    }
}

// A fragment's labels come before the state's.
TEST(openmetrics_fragment, labels_the_states_after_the_callers_labels) {
    const zel::metrics_label labels[] = {{"service", "orders"}};
    std::ostringstream out;
    zel::write_metrics(out, bounded_status(), zel::metrics_format::openmetrics, labels);
    EXPECT_NE(out.str().find("\nzel_time_bound_status{service=\"orders\","
                             "zel_time_bound_status=\"synchronised\"} 1\n"),
              std::string::npos);
    EXPECT_NE(out.str().find("\nzel_time_bound_seconds{service=\"orders\"} 0.00025\n"),
              std::string::npos);
}

struct timestamp_case : zel_test::named_case<timestamp_case> {
    std::uint64_t file_time;
    const char* unix_text;
};

class timestamp_text : public ::testing::TestWithParam<timestamp_case> {};

// Exact to the 100 ns, which a double of Unix seconds is not.
TEST_P(timestamp_text, is_unix_time_to_the_file_times_unit) {
    zel::provider_status s = precise_status();
    s.last_sync_filetime = GetParam().file_time;
    const std::string expected =
        std::string("\nzel_last_sync_timestamp_seconds ") + GetParam().unix_text + "\n";
    EXPECT_NE(written(s, zel::metrics_format::openmetrics).find(expected), std::string::npos)
        << expected;
}

INSTANTIATE_TEST_SUITE_P(
    openmetrics, timestamp_text,
    ::testing::Values(timestamp_case{"the_unix_epoch", 116444736000000000, "0.0000000"},
                      timestamp_case{"one_unit_after_it", 116444736000000001, "0.0000001"},
                      timestamp_case{"one_unit_before_it", 116444735999999999, "-0.0000001"},
                      timestamp_case{"the_first_unit_of_1601", 1, "-11644473599.9999999"},
                      timestamp_case{"a_second_and_a_half_after", 116444736015000000, "1.5000000"},
                      timestamp_case{"the_last_file_time", 0xFFFFFFFFFFFFFFFFu,
                                     "1833029933770.9551615"}),
    zel_test::case_name());

struct number_case : zel_test::named_case<number_case> {
    double value;
    const char* text;  // nullptr: any text that reads back to the same double
};

class number_text : public ::testing::TestWithParam<number_case> {};

std::string drift_text(double drift) {
    zel::provider_status s = precise_status();
    s.drift_seconds = drift;
    const std::string text = written(s, zel::metrics_format::openmetrics);
    const std::string key = "\nzel_drift_seconds ";
    const std::size_t at = text.find(key) + key.size();
    return text.substr(at, text.find('\n', at) - at);
}

TEST_P(number_text, reads_back_to_the_same_double) {
    const number_case& c = GetParam();
    const std::string text = drift_text(c.value);
    if (c.text) {
        EXPECT_EQ(text, c.text);
    }
    if (std::isnan(c.value)) return;
    char* end = nullptr;
    const double back = std::strtod(text.c_str(), &end);
    EXPECT_EQ(*end, '\0') << text;
    EXPECT_EQ(std::memcmp(&back, &c.value, sizeof back), 0) << text;
}

INSTANTIATE_TEST_SUITE_P(
    openmetrics, number_text,
    ::testing::Values(
        number_case{"zero", 0.0, "0"}, number_case{"negative_zero", -0.0, "-0"},
        number_case{"a_tenth", 0.1, "0.1"}, number_case{"a_third", 1.0 / 3, "0.3333333333333333"},
        number_case{"the_smallest_step_above_one", 1.0 + std::numeric_limits<double>::epsilon(),
                    "1.0000000000000002"},
        number_case{"a_denormal", std::numeric_limits<double>::denorm_min(), nullptr},
        number_case{"the_largest", std::numeric_limits<double>::max(), nullptr},
        number_case{"a_large_negative", -1.5e300, nullptr},
        number_case{"not_a_number", std::numeric_limits<double>::quiet_NaN(), "NaN"},
        number_case{"infinity", std::numeric_limits<double>::infinity(), "+Inf"},
        number_case{"negative_infinity", -std::numeric_limits<double>::infinity(), "-Inf"}),
    zel_test::case_name());

std::string fragment(const zel::provider_status& s, zel::metrics_format format,
                     const zel::metrics_fragment& f) {
    std::ostringstream out;
    zel::write_metrics(out, s, format, f);
    return out.str();
}

// A fragment is the page without its end: it goes into a page that another
// writer ends.
TEST(openmetrics_fragment, without_labels_is_the_page_without_eof) {
    for (const zel::provider_status& s : {precise_status(), zel::provider_status{}}) {
        std::string page = written(s, zel::metrics_format::openmetrics);
        ASSERT_EQ(page.substr(page.size() - 6), "# EOF\n");
        page.resize(page.size() - 6);
        EXPECT_EQ(fragment(s, zel::metrics_format::openmetrics, {}), page);
        EXPECT_EQ(fragment(s, zel::metrics_format::prometheus_text, {}),
                  written(s, zel::metrics_format::prometheus_text));
    }
}

// The caller's labels come first on every sample, zel's own after them.
TEST(openmetrics_fragment, puts_the_callers_labels_on_every_series) {
    const zel::metrics_label labels[] = {{"service", "orders"}, {"zone", "b"}};
    EXPECT_EQ(fragment(zel::provider_status{}, zel::metrics_format::prometheus_text, labels),
              "# HELP zel_provider_info The zel library's version, how its time provider tracks "
              "the system clock, and whose calibration it answers from.\n"
              "# TYPE zel_provider_info gauge\n"
              "zel_provider_info{service=\"orders\",zone=\"b\",version=\"0.2.0\"} 1\n"
              "# HELP zel_calibrated 1 when a calibration is published and queries answer from "
              "it.\n"
              "# TYPE zel_calibrated gauge\n"
              "zel_calibrated{service=\"orders\",zone=\"b\"} 0\n");

    // Every sample line of a made provider, in both formats.
    for (const auto format :
         {zel::metrics_format::openmetrics, zel::metrics_format::prometheus_text}) {
        std::istringstream in(fragment(precise_status(), format, labels));
        int samples = 0;
        for (std::string line; std::getline(in, line);) {
            if (line[0] == '#') continue;
            ++samples;
            EXPECT_NE(line.find("{service=\"orders\",zone=\"b\""), std::string::npos) << line;
        }
        EXPECT_EQ(samples, 13);
        EXPECT_NE(fragment(precise_status(), format, labels)
                      .find("\nzel_last_sync_timestamp_seconds{service=\"orders\",zone=\"b\"} "
                            "1797848100.1234567\n"),
                  std::string::npos);
    }
}

TEST(openmetrics_fragment, escapes_values_as_the_formats_have_it) {
    const struct {
        const char* value;
        const char* written;
    } cases[] = {
        {"", ""},
        {"back\\slash", "back\\\\slash"},
        {"a \"quote\"", "a \\\"quote\\\""},
        {"two\nlines", "two\\nlines"},
        {"\\\"\n", "\\\\\\\"\\n"},
        {"Z\xc3\xbcrich \xf0\x9f\x95\x90", "Z\xc3\xbcrich \xf0\x9f\x95\x90"},  // UTF-8 as it is
        {"tab\tand {braces}, = too", "tab\tand {braces}, = too"},
    };
    for (const auto& c : cases) {
        const zel::metrics_label labels[] = {{"where", c.value}};
        EXPECT_EQ(zel::metrics_fragment(labels).why_invalid(), nullptr) << c.value;
        const std::string text =
            fragment(zel::provider_status{}, zel::metrics_format::openmetrics, labels);
        EXPECT_NE(text.find(std::string("\nzel_calibrated{where=\"") + c.written + "\"} 0\n"),
                  std::string::npos)
            << text;
    }
}

// A label that would break the page is refused before anything is written,
// with the name in the message.
TEST(openmetrics_fragment, refuses_a_label_that_would_break_the_page) {
    using namespace std::string_view_literals;
    const struct {
        zel::metrics_label label;
        const char* reason;
    } cases[] = {
        {{"", "x"}, "letters, digits and underscores"},
        {{"1st", "x"}, "letters, digits and underscores"},
        {{"a-b", "x"}, "letters, digits and underscores"},
        {{"a.b", "x"}, "letters, digits and underscores"},
        {{"caf\xc3\xa9", "x"}, "letters, digits and underscores"},
        {{"with space", "x"}, "letters, digits and underscores"},
        {{"__name__", "x"}, "begin with __"},
        {{"__x", "x"}, "begin with __"},
        {{"role", "x"}, "zel_provider_info has a label of that name"},
        {{"version", "x"}, "zel_provider_info has a label of that name"},
        {{"fitted_rate", "x"}, "zel_provider_info has a label of that name"},
        {{"counter", "x"}, "zel_provider_info has a label of that name"},
        {{"zel_time_bound_status", "x"}, "a state set of zel's"},
        {{"zel_time_bound_source", "x"}, "a state set of zel's"},
        {{"service", "orders"}, "given once"},
        {{"v", "\xff"}, "UTF-8"},
        {{"v", "\xc0\xaf"}, "UTF-8"},          // an overlong '/'
        {{"v", "\xed\xa0\x80"}, "UTF-8"},      // a surrogate
        {{"v", "\xe2\x82"}, "UTF-8"},          // cut short
        {{"v", "\xf4\x90\x80\x80"}, "UTF-8"},  // above U+10FFFF
        {{"v", "a\x80"}, "UTF-8"},             // a stray continuation
        {{"v", "nul\0inside"sv}, nullptr},     // valid UTF-8, written as it is
    };
    for (const auto& c : cases) {
        const zel::metrics_label labels[] = {{"service", "orders"}, c.label};
        const zel::metrics_fragment f(labels);
        const std::string name(c.label.name);
        if (!c.reason) {
            EXPECT_EQ(f.why_invalid(), nullptr) << name;
            continue;
        }
        ASSERT_NE(f.why_invalid(), nullptr) << name;
        EXPECT_NE(std::string(f.why_invalid()).find(c.reason), std::string::npos)
            << name << ": " << f.why_invalid();
        for (const auto format :
             {zel::metrics_format::openmetrics, zel::metrics_format::prometheus_text}) {
            std::ostringstream out;
            try {
                zel::write_metrics(out, precise_status(), format, f);
                ADD_FAILURE() << name << " is written";
            } catch (const std::invalid_argument& e) {
                EXPECT_EQ(std::string(e.what()),
                          "zel::write_metrics: label \"" + name + "\": " + f.why_invalid());
            }
            EXPECT_EQ(out.str(), "") << name;
        }
    }
}

TEST(openmetrics_fragment, takes_any_name_the_formats_allow) {
    const zel::metrics_label labels[] = {
        {"_", "a"}, {"_x", "b"}, {"A9_z", "c"}, {"le", "d"}, {"instance", "e"}};
    EXPECT_EQ(zel::metrics_fragment(labels).why_invalid(), nullptr);
    EXPECT_EQ(zel::metrics_fragment().why_invalid(), nullptr);
    EXPECT_EQ(zel::metrics_fragment(nullptr, 3).label_count(), 0u);
}

// A locale that writes 1.234,5 and a stream with every flag a caller might
// have left on it.
struct comma_decimal : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
};

TEST(openmetrics, ignores_the_streams_locale_and_formatting) {
    const zel::provider_status s = precise_status();
    std::ostringstream out;
    out.imbue(std::locale(std::locale::classic(), new comma_decimal));
    out << std::fixed << std::setprecision(2) << std::showpos << std::uppercase << std::hex
        << std::setfill('*') << std::setw(40);
    zel::write_metrics(out, s, zel::metrics_format::openmetrics);
    EXPECT_EQ(out.str(), written(s, zel::metrics_format::openmetrics));
}

// A stream into a fixed buffer allocates nothing itself.
class fixed_buffer : public std::streambuf {
public:
    fixed_buffer() { setp(m_text, m_text + sizeof m_text); }
    std::string text() const { return std::string(pbase(), pptr()); }

private:
    char m_text[8192];
};

TEST(openmetrics, allocates_nothing_itself) {
    const zel::metrics_label labels[] = {{"service", "a \"b\""}};
    const zel::provider_status s = bounded_status();
    for (const zel::metrics_format format :
         {zel::metrics_format::openmetrics, zel::metrics_format::prometheus_text}) {
        for (const bool as_fragment : {false, true}) {
            fixed_buffer buffer;
            std::ostream out(&buffer);
            allocations = 0;
            counting = true;
            if (as_fragment) {
                zel::write_metrics(out, s, format, labels);
            } else {
                zel::write_metrics(out, s, format);
            }
            counting = false;
            EXPECT_EQ(allocations, 0);
            EXPECT_TRUE(out.good());
            EXPECT_EQ(buffer.text(),
                      as_fragment ? fragment(s, format, labels) : written(s, format));
        }
    }
}

TEST(openmetrics, content_types_name_each_format) {
    EXPECT_STREQ(zel::metrics_content_type(zel::metrics_format::openmetrics),
                 "application/openmetrics-text; version=1.0.0; charset=utf-8");
    EXPECT_STREQ(zel::metrics_content_type(zel::metrics_format::prometheus_text),
                 "text/plain; version=0.0.4; charset=utf-8");
}

}  // namespace

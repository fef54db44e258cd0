// zel's series through prometheus-cpp say what the text writer says: the
// same families, help, types and labels, the same values to prometheus-cpp's
// 16 digits.
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <prometheus/counter.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <zel/openmetrics.hpp>
#include <zel/prometheus.hpp>
#include <zel/time_provider.hpp>

#include "precise_status.hpp"

namespace {

// A follower's, with a round before 1970.
zel::provider_status precise_status() {
    zel::provider_status s = zel_test::precise_status();
    s.role = zel::provider_role::follower;
    // One 100 ns unit short of 116444736000000000, the FILETIME of 1970-01-01, so as Unix time it
    // is -0.0000001 s: the sign and the smallest fraction are both put to the test.
    s.last_round_filetime = 116444735999999999;
    return s;
}

std::string serialized(const std::vector<prometheus::MetricFamily>& families) {
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, families);
    return out.str();
}

std::string written_text(const zel::provider_status& s) {
    std::ostringstream out;
    zel::write_metrics(out, s, zel::metrics_format::prometheus_text);
    return out.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops the newline and adds no empty element after a final one, so "a\nb\n" gives two
    // lines.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Line by line: metadata and sample names with their labels to the byte,
// values as numbers.
void expect_same_page(const std::string& written, const std::string& collected) {
    const std::vector<std::string> ours = lines_of(written), theirs = lines_of(collected);
    // The equal count keeps theirs[i] in range below. A failed ASSERT leaves only this helper; the
    // calling test goes on with its next status.
    ASSERT_EQ(ours.size(), theirs.size()) << written << "\n---\n" << collected;
    for (std::size_t i = 0; i < ours.size(); ++i) {
        if (ours[i][0] == '#') {
            EXPECT_EQ(ours[i], theirs[i]);
            continue;
        }
        // The last space, not the first: a label value may hold spaces of its own, as service does
        // in the label test, while the value after it has none.
        const std::size_t space = ours[i].rfind(' ');
        // Fatal, because the numbers of two different samples say nothing about each other.
        ASSERT_EQ(ours[i].substr(0, space + 1), theirs[i].substr(0, space + 1));
        const double value = std::strtod(ours[i].c_str() + space + 1, nullptr);
        const double their_value = std::strtod(theirs[i].c_str() + space + 1, nullptr);
        // The margin is relative: 5 may be off by 5e-15, which covers rounding to 16 digits, but a
        // value of 0 must match exactly. A NaN would fail even if both pages had it.
        EXPECT_NEAR(their_value, value, std::abs(value) * 1e-15) << ours[i] << " / " << theirs[i];
    }
}

// ...and with the bound asked for, whose state sets are gauges of 0 or 1 here.
zel::provider_status bounded_status() {
    zel::provider_status s = zel_test::bounded_status();
    s.role = zel::provider_role::follower;
    return s;
}

TEST(prometheus, says_what_the_text_format_says) {
    for (const zel::provider_status& s :
         {precise_status(), bounded_status(), zel::provider_status{}}) {
        expect_same_page(written_text(s), serialized(zel::prometheus_families(s)));
    }
}

TEST(prometheus, puts_the_labels_on_every_sample) {
    // Quote, newline and backslash are the characters the text format escapes; the two bytes of
    // the UTF-8 letter must come through as they are. Labels is a map sorted by name, and the
    // array below lists its labels in that same order.
    const prometheus::Labels labels{{"service", "a \"b\"\n\\"}, {"zone", "Z\xc3\xbcrich"}};
    const zel::metrics_label fragment_labels[] = {{"service", "a \"b\"\n\\"},
                                                  {"zone", "Z\xc3\xbcrich"}};
    std::ostringstream written;
    zel::write_metrics(written, bounded_status(), zel::metrics_format::prometheus_text,
                       fragment_labels);
    expect_same_page(written.str(), serialized(zel::prometheus_families(bounded_status(), labels)));
}

TEST(prometheus, counters_are_counters) {
    for (const prometheus::MetricFamily& f : zel::prometheus_families(precise_status())) {
        // The size check keeps size() - 6 from wrapping around on a short name. For
        // "app_requests_total", 18 characters, the comparison starts at 12.
        const bool total = f.name.size() > 6 && f.name.compare(f.name.size() - 6, 6, "_total") == 0;
        EXPECT_EQ(f.type, total ? prometheus::MetricType::Counter : prometheus::MetricType::Gauge)
            << f.name;
        ASSERT_EQ(f.metric.size(), 1u);
    }
}

TEST(prometheus, refuses_the_labels_a_fragment_refuses) {
    // Among these are a hyphen in a name, the reserved double underscore in front, and a good name
    // whose value, the lone byte 0xff, is not UTF-8. One label per map, so begin() below is the
    // one refused.
    const std::map<std::string, std::string> refused[] = {{{"bad-name", "x"}},
                                                          {{"__x", "x"}},
                                                          {{"role", "x"}},
                                                          {{"zel_time_bound_status", "x"}},
                                                          {{"v", "\xff"}}};
    for (const auto& labels : refused) {
        const std::string name = labels.begin()->first;
        // The braces matter: with parentheses this statement would declare a new variable called
        // labels instead of passing the map. The throw must come from the constructor, before
        // anything is collected.
        EXPECT_THROW(zel::prometheus_collectable{labels}, std::invalid_argument) << name;
        try {
            zel::prometheus_families(precise_status(), labels);
            ADD_FAILURE() << name;
        } catch (const std::invalid_argument& e) {
            // The quotes pin the whole name: a bare v would also be found in a word such as
            // "invalid".
            EXPECT_NE(std::string(e.what()).find("label \"" + name + "\""), std::string::npos)
                << e.what();
        }
    }
}

// Registered beside a registry, the collectable adds zel's series at each
// collection and takes none of the program's away. This program never makes
// the provider, and collecting does not make it.
TEST(prometheus, collects_the_live_status_beside_the_programs_own) {
    auto registry = std::make_shared<prometheus::Registry>();
    prometheus::BuildCounter()
        .Name("app_requests_total")
        .Help("Requests.")
        .Register(*registry)
        .Add({})
        .Increment(5);
    const zel::prometheus_collectable zel_metrics(prometheus::Labels{{"service", "app"}});
    std::vector<prometheus::MetricFamily> page = registry->Collect();
    // Collect's temporary vector lives until the loop ends, so its families can be moved out.
    for (prometheus::MetricFamily& f : zel_metrics.Collect()) page.push_back(std::move(f));
    const std::string text = serialized(page);
    // The leading newline ties the match to the start of a line; metadata lines come first, so no
    // sample opens the page.
    EXPECT_NE(text.find("\napp_requests_total 5\n"), std::string::npos) << text;
    // The version is spelled out, so this text has to change along with the library's.
    EXPECT_NE(text.find("\nzel_provider_info{service=\"app\",version=\"0.2.0\"} 1\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\nzel_calibrated{service=\"app\"} 0\n"), std::string::npos) << text;
    // Holds only while no test in this program calls instance(), since the provider is one per
    // process.
    EXPECT_FALSE(zel::time_provider::status().made);
}

}  // namespace

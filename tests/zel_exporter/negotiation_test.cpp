// Which format the exporter answers a scraper's Accept header with.
#include <gtest/gtest.h>

#include <zel/openmetrics.hpp>

#include "named_case.hpp"
#include "negotiation.hpp"

namespace {

struct accept_case : zel_test::named_case<accept_case> {
    const char* accept;
    zel::metrics_format expected;
};

class negotiation : public ::testing::TestWithParam<accept_case> {};

TEST_P(negotiation, answers_openmetrics_only_to_a_scraper_that_takes_it) {
    EXPECT_EQ(zel_exporter::negotiate(GetParam().accept), GetParam().expected);
}

constexpr zel::metrics_format om = zel::metrics_format::openmetrics;
constexpr zel::metrics_format text = zel::metrics_format::prometheus_text;

INSTANTIATE_TEST_SUITE_P(
    exporter, negotiation,
    ::testing::Values(
        accept_case{"prometheus_2",
                    "application/openmetrics-text;version=1.0.0,application/openmetrics-text;"
                    "version=0.0.1;q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
                    om},
        accept_case{"openmetrics_after_text",
                    "text/plain;version=0.0.4, application/openmetrics-text", om},
        accept_case{"in_capitals_with_spaces", "  Application/OpenMetrics-Text ; q=0.5", om},
        accept_case{"refused_with_q_0", "application/openmetrics-text; version=1.0.0; q=0", text},
        accept_case{"refused_with_q_0_point_0", "application/openmetrics-text;q=0.0,*/*", text},
        accept_case{"only_text", "text/plain;version=0.0.4", text},
        accept_case{"anything", "*/*", text}, accept_case{"empty", "", text},
        accept_case{"absent", nullptr, text},
        accept_case{"a_longer_name", "application/openmetrics-textual", text},
        accept_case{"a_shorter_name", "application/openmetrics", text}),
    zel_test::case_name());

}  // namespace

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
        accept_case{"a_shorter_name", "application/openmetrics", text},
        // A quality is a number from 0 to 1; a range with anything else
        // there is passed over, whatever strtod would make of it.
        accept_case{"q_1", "application/openmetrics-text;q=1", om},
        accept_case{"q_1_point_000", "application/openmetrics-text;q=1.000", om},
        accept_case{"q_0_point_001", "application/openmetrics-text;q=0.001", om},
        accept_case{"q_with_spaces_after", "application/openmetrics-text;q=0.5 , text/plain", om},
        accept_case{"q_before_other_parameters", "application/openmetrics-text;q=0.5;x=y", om},
        accept_case{"q_nan", "application/openmetrics-text;q=nan,text/plain;q=0.5", text},
        accept_case{"q_inf", "application/openmetrics-text;q=inf", text},
        accept_case{"q_negative", "application/openmetrics-text;q=-1", text},
        accept_case{"q_above_1", "application/openmetrics-text;q=1.5", text},
        accept_case{"q_10", "application/openmetrics-text;q=10", text},
        accept_case{"q_exponent", "application/openmetrics-text;q=1e0", text},
        accept_case{"q_hexadecimal", "application/openmetrics-text;q=0x1", text},
        accept_case{"q_plus", "application/openmetrics-text;q=+0.5", text},
        accept_case{"q_garbage_after", "application/openmetrics-text;q=0.5x", text},
        accept_case{"q_empty", "application/openmetrics-text;q=", text},
        accept_case{"q_huge", "application/openmetrics-text;q=99999999999999999999999", text},
        accept_case{"q_nan_then_a_good_range",
                    "application/openmetrics-text;q=nan, application/openmetrics-text;q=0.2", om}),
    zel_test::case_name());

}  // namespace

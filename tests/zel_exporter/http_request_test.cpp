// The exporter's reading of a request head: where it ends while it comes,
// and what is taken from it or refused.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "http_request.hpp"
#include "named_case.hpp"

namespace {

using zel_exporter::head_status;

struct parse_case : zel_test::named_case<parse_case> {
    const char* head;
    head_status expected;
    // What a complete head gives.
    const char* method = "";
    const char* path = "";
    const char* accept = "";
};

class request_head : public ::testing::TestWithParam<parse_case> {};

TEST_P(request_head, is_read_or_refused) {
    const parse_case& c = GetParam();
    const std::string_view bytes = c.head;
    ASSERT_EQ(zel_exporter::head_end(bytes), bytes.size()) << "the case is one whole head";
    zel_exporter::request_head head;
    ASSERT_EQ(zel_exporter::parse_request_head(bytes, head), c.expected);
    if (c.expected != head_status::complete) return;
    EXPECT_EQ(head.method, c.method);
    EXPECT_EQ(head.path, c.path);
    EXPECT_EQ(head.accept, c.accept);
}

constexpr head_status complete = head_status::complete;
constexpr head_status malformed = head_status::malformed;

INSTANTIATE_TEST_SUITE_P(
    exporter, request_head,
    ::testing::Values(
        parse_case{"prometheus",
                   "GET /metrics HTTP/1.1\r\nHost: pc7:9835\r\nUser-Agent: Prometheus/2.42.0\r\n"
                   "Accept: application/openmetrics-text;version=1.0.0\r\n\r\n",
                   complete, "GET", "/metrics", "application/openmetrics-text;version=1.0.0"},
        parse_case{"head_over_http_1_0", "HEAD /metrics HTTP/1.0\r\n\r\n", complete, "HEAD",
                   "/metrics", ""},
        parse_case{"bare_line_feeds", "GET / HTTP/1.1\nAccept: */*\n\n", complete, "GET", "/",
                   "*/*"},
        parse_case{"a_blank_line_first", "\r\nGET /metrics HTTP/1.1\r\n\r\n", complete, "GET",
                   "/metrics", ""},
        parse_case{"query_left_out", "GET /metrics?debug=1 HTTP/1.1\r\n\r\n", complete, "GET",
                   "/metrics", ""},
        parse_case{"absolute_form", "GET http://pc7:9835/metrics?x HTTP/1.1\r\n\r\n", complete,
                   "GET", "/metrics", ""},
        parse_case{"absolute_form_without_a_path", "GET http://pc7:9835 HTTP/1.1\r\n\r\n", complete,
                   "GET", "/", ""},
        parse_case{"accept_headers_joined",
                   "GET /metrics HTTP/1.1\r\nACCEPT:  text/plain \t\r\naccept:*/*\r\n"
                   "Accept-Encoding: gzip\r\n\r\n",
                   complete, "GET", "/metrics", "text/plain, */*"},
        parse_case{"another_method", "POST /metrics HTTP/1.1\r\nContent-Length: 5\r\n\r\n",
                   complete, "POST", "/metrics", ""},
        parse_case{"no_version", "GET /metrics\r\n\r\n", malformed},
        parse_case{"two_spaces", "GET  /metrics HTTP/1.1\r\n\r\n", malformed},
        parse_case{"a_fourth_word", "GET /metrics HTTP/1.1 x\r\n\r\n", malformed},
        parse_case{"not_a_method", "G(T /metrics HTTP/1.1\r\n\r\n", malformed},
        parse_case{"not_http", "GET /metrics HTTX/1.1\r\n\r\n", malformed},
        parse_case{"a_control_in_the_target", "GET /met\x01rics HTTP/1.1\r\n\r\n", malformed},
        parse_case{"a_folded_field", "GET / HTTP/1.1\r\nAccept: a\r\n b\r\n\r\n", malformed},
        parse_case{"a_space_before_the_colon", "GET / HTTP/1.1\r\nAccept : a\r\n\r\n", malformed},
        parse_case{"no_colon", "GET / HTTP/1.1\r\nAccept a\r\n\r\n", malformed},
        parse_case{"a_lone_carriage_return", "GET / HTTP/1.1\r\nAccept: a\rb\r\n\r\n", malformed},
        parse_case{"http_2", "GET /metrics HTTP/2.0\r\n\r\n", head_status::version_unsupported},
        parse_case{"http_0_9", "GET /metrics HTTP/0.9\r\n\r\n", head_status::version_unsupported}),
    zel_test::case_name());

TEST(request_head_end, is_found_only_once_the_blank_line_is_in) {
    for (const char* partial : {"", "\r\n", "GET /metrics HTTP/1.1", "GET / HTTP/1.1\r\n",
                                "GET / HTTP/1.1\r\nHost: x\r\n", "GET / HTTP/1.1\r\n\r"}) {
        EXPECT_EQ(zel_exporter::head_end(partial), std::string_view::npos) << partial;
    }
    // What follows the head is not part of it.
    EXPECT_EQ(zel_exporter::head_end("GET / HTTP/1.1\r\n\r\nbody"), 18u);
    EXPECT_EQ(zel_exporter::head_end("GET / HTTP/1.1\n\r\nbody"), 17u);
}

TEST(request_head_end, is_found_across_the_pieces_a_slow_client_sends) {
    const std::string whole = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
    std::string so_far;
    std::size_t searched = 0;
    for (char c : whole) {
        so_far += c;
        const std::size_t end = zel_exporter::head_end(so_far, searched);
        searched = so_far.size();
        EXPECT_EQ(end, so_far == whole ? whole.size() : std::string_view::npos) << so_far;
    }
}

TEST(request_start, tells_what_cannot_be_a_request_at_once) {
    for (const char* start : {"", "\r\n", "G", "GET", "GET /", "M-SEARCH * HTTP/1.1"}) {
        EXPECT_TRUE(zel_exporter::could_be_request(start)) << start;
    }
    const std::string tls_hello = "\x16\x03\x01\x02";
    for (const std::string& start : {tls_hello, std::string("GET(/"), std::string(33, 'A')}) {
        EXPECT_FALSE(zel_exporter::could_be_request(start)) << start;
    }
}

}  // namespace

// The command-port client against a stand-in daemon: a good answer, a late
// answer to an older request, garbage, silence and a closed port. None may
// hang the caller, and only the good answer gives a bound.
#include <gtest/gtest.h>

#include <chrono>

#include "fake_chrony_port.hpp"
#include "zel/internal/platform/unix/chrony_client.hpp"

namespace {

namespace native = zel::internal::native;
using native::chrony_outcome;
using zel::internal::clock_error_status;
using zel_test::as_datagram;
using zel_test::fake_chrony_port;
using zel_test::tracking_reply;
using datagrams = std::vector<std::vector<unsigned char>>;

// Only the port and the timeout are set, so the address stays at the endpoint's default.
native::chrony_endpoint at(const fake_chrony_port& d, int timeout_ms = 100) {
    native::chrony_endpoint e;
    e.port = d.port();
    e.timeout_ms = timeout_ms;
    return e;
}

TEST(ChronyClient, ReadsTheBoundFromAGoodAnswer) {
    fake_chrony_port daemon(
        [](std::uint32_t s) { return datagrams{as_datagram(tracking_reply(s))}; });
    ASSERT_TRUE(daemon.running());
    const auto reading = native::read_chrony_clock_error(at(daemon));
    EXPECT_EQ(reading.status, clock_error_status::synchronised);
    // The bound is wider than the offset: 250 us of correction plus 12 us for half the root delay
    // and the root dispersion gives 262 us.
    EXPECT_NEAR(reading.bound_seconds, 262e-6, 1e-9);
    EXPECT_NEAR(reading.offset_seconds, 250e-6, 1e-10);
    // One request was enough, so the first answer was taken without asking again.
    EXPECT_EQ(daemon.requests(), 1);
}

TEST(ChronyClient, WaitsPastALateAnswerToAnEarlierRequest) {
    fake_chrony_port daemon([](std::uint32_t s) {
        zel_test::tracking_figures stale;
        stale.current_correction = 9;
        // For request 4242 the stale answer carries 4241 and is listed first. Its 9 s correction
        // is so far from 250 us that taking the wrong answer fails the check below.
        return datagrams{as_datagram(tracking_reply(s - 1, stale)), as_datagram(tracking_reply(s))};
    });
    const auto answer = native::ask_chrony_tracking(at(daemon), 4242);
    EXPECT_EQ(answer.outcome, chrony_outcome::answered);
    EXPECT_NEAR(answer.report.current_correction, 250e-6, 1e-10);
}

TEST(ChronyClient, RefusesGarbageAndOversizedAnswers) {
    struct {
        const char* name;
        fake_chrony_port::answer_fn answer;
    } cases[] = {
        {"bytes",
         [](std::uint32_t) {
             return datagrams{{1, 2, 3, 4, 5}};
         }},
        {"empty", [](std::uint32_t) { return datagrams{{}}; }},
        {"wrong_version",
         [](std::uint32_t s) {
             // Starts from a good reply with the right sequence number, so the version in byte 0
             // is the sole reason to refuse it.
             auto b = as_datagram(tracking_reply(s));
             b[0] = 5;
             return datagrams{b};
         }},
        {"cut_short",
         [](std::uint32_t s) {
             auto b = as_datagram(tracking_reply(s));
             // The header with its sequence number survives the cut, so the answer matches the
             // request and must be refused for its length.
             b.resize(80);
             return datagrams{b};
         }},
    };
    for (auto& c : cases) {
        fake_chrony_port daemon(c.answer);
        const auto answer = native::ask_chrony_tracking(at(daemon), 7);
        EXPECT_EQ(answer.outcome, chrony_outcome::bad_reply) << c.name;
        EXPECT_NE(answer.fault, zel::internal::chrony::reply_fault::none) << c.name;
        EXPECT_FALSE(native::read_chrony_clock_error(at(daemon)).has_bound()) << c.name;
    }
}

TEST(ChronyClient, GivesUpOnSilenceAtItsDeadline) {
    // An empty list sends nothing, unlike the "empty" case above, whose list holds one datagram of
    // zero length.
    fake_chrony_port daemon([](std::uint32_t) { return datagrams{}; });
    const auto start = std::chrono::steady_clock::now();
    const auto answer = native::ask_chrony_tracking(at(daemon, 60), 1);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(answer.outcome, chrony_outcome::timed_out);
    // A generous guard: the point is that it returns.
    EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(ChronyClient, SaysSoWhereNoDaemonListensOrTheAddressIsBad) {
    std::uint16_t port = 0;
    const int fd = zel_test::bound_loopback_socket(port);
    ASSERT_GE(fd, 0);
    close(fd);  // the port is closed now
    native::chrony_endpoint e;
    e.port = port;
    const auto answer = native::ask_chrony_tracking(e, 1);
    // Loopback reports the closed port; a timeout would also be sound.
    EXPECT_TRUE(answer.outcome == chrony_outcome::no_daemon ||
                answer.outcome == chrony_outcome::timed_out);
    EXPECT_FALSE(native::read_chrony_clock_error(e).has_bound());

    // The port is unchanged from the check above, so the different outcome comes from the address
    // alone.
    e.address = "not an address";
    EXPECT_EQ(native::ask_chrony_tracking(e, 1).outcome, chrony_outcome::bad_address);
    e.address = nullptr;
    EXPECT_EQ(native::ask_chrony_tracking(e, 1).outcome, chrony_outcome::bad_address);
}

}  // namespace

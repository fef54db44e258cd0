// chrony's tracking reply: the float encoding, the request, the decoding of
// good and bad replies, and a fuzz over random and mutated bytes that no
// reply crashes the decoder or yields a bound it should not.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "named_case.hpp"
#include "tracking_reply.hpp"

namespace {

namespace internal = zel::internal;
namespace chrony = internal::chrony;
namespace wire = internal::wire;
using internal::clock_error_status;
using zel_test::tracking_figures;
using zel_test::tracking_reply;
using fault = chrony::reply_fault;

// Each value goes through encode_float and back, so an error in either direction shows, though a
// matching mistake in both would cancel out. The fixed patterns of the next test cover that.
TEST(ChronyFloat, RoundTripsWithinItsPrecision) {
    const double values[] = {1e-9, 250e-6, -120e-6, 0.5, 1, -1, 3.14159, 12345.678, 1e-15, 1e15};
    for (double v : values) {
        const double back = chrony::decode_float(chrony::encode_float(v));
        // The tolerance is relative, because the format keeps a fixed number of significant bits:
        // 1.2e-7 is about 2^-23, one unit in the last place of a 24-bit magnitude at its smallest.
        EXPECT_NEAR(back, v, std::fabs(v) * 1.2e-7) << v;  // 24 bits of magnitude
    }
    EXPECT_EQ(chrony::decode_float(chrony::encode_float(0)), 0);
    // NaN has no pattern in this format, so the encoder must turn it into the all-zero word, which
    // decodes to 0.
    EXPECT_EQ(chrony::encode_float(std::numeric_limits<double>::quiet_NaN()), 0u);
}

// A word is a signed 7-bit exponent above a signed 25-bit coefficient, and its value is
// coefficient * 2^(exponent - 25). Exponent 25 therefore cancels the scale, and 0x80000001 has the
// top bits 1000000, which is -64, giving 1 * 2^(-64 - 25) = 2^-89.
TEST(ChronyFloat, DecodesKnownPatterns) {
    // exponent 1, coefficient 2^24 - 1 ... and the extremes of each field.
    EXPECT_EQ(chrony::decode_float(0x00000000u), 0.0);
    // exponent +25, coefficient 1: exactly 1.
    EXPECT_EQ(chrony::decode_float((25u << 25) | 1u), 1.0);
    // exponent +25, coefficient -1.
    EXPECT_EQ(chrony::decode_float((25u << 25) | 0x1ffffffu), -1.0);
    // exponent -64, coefficient 1: the smallest magnitude.
    EXPECT_EQ(chrony::decode_float(0x80000001u), std::ldexp(1.0, -89));
    // Every pattern is finite.
    std::mt19937 random(7);
    // The generator yields full 32-bit words, so both fields take arbitrary values, and the fixed
    // seed makes a failure repeatable. ASSERT ends the loop at the first bad pattern instead of
    // reporting thousands.
    for (int i = 0; i < 100000; ++i) ASSERT_TRUE(std::isfinite(chrony::decode_float(random())));
}

TEST(ChronyRequest, IsPaddedToTheReplyLength) {
    unsigned char request[chrony::tracking_request_size];
    // The buffer starts as non-zero filler so that a byte the encoder forgets to write is caught
    // by the checks for zero below.
    std::memset(request, 0xee, sizeof request);
    chrony::encode_tracking_request(request, 0x01020304u);
    EXPECT_EQ(sizeof request, 104u);
    EXPECT_EQ(request[0], 6);  // protocol version
    EXPECT_EQ(request[1], 1);  // request
    EXPECT_EQ(request[2], 0);
    EXPECT_EQ(request[3], 0);
    EXPECT_EQ(wire::load_be<2>(request + 4), 33u);  // tracking
    EXPECT_EQ(wire::load_be<2>(request + 6), 0u);   // attempt
    // The sequence sits at byte 8 of a request, while a reply carries it back at byte 16. Both are
    // big-endian.
    EXPECT_EQ(wire::load_be<4>(request + 8), 0x01020304u);
    for (std::size_t i = 12; i < sizeof request; ++i) ASSERT_EQ(request[i], 0) << i;
}

// Encodes the default figures with tracking_reply, decodes them again and then turns the report
// into a reading, so one test follows the figures from the wire to the bound.
TEST(ChronyReply, DecodesEveryFigure) {
    tracking_figures f;
    const auto bytes = tracking_reply(77, f);
    chrony::tracking_report r;
    ASSERT_EQ(chrony::decode_tracking_reply(bytes.data(), bytes.size(), 77, r), fault::none);
    EXPECT_EQ(r.ref_id, f.ref_id);
    EXPECT_EQ(r.stratum, 1);
    EXPECT_EQ(r.leap_status, 0);
    // The seconds and nanoseconds fields join into one double: 1798934400 + 250000000 / 1e9. A
    // quarter is exact in binary, so no wider tolerance is needed.
    EXPECT_DOUBLE_EQ(r.ref_time_unix_seconds, 1798934400.25);
    // chrony's floats keep 24 bits: a relative error of 6e-8.
    EXPECT_NEAR(r.current_correction, 250e-6, 250e-6 * 1e-7);
    EXPECT_NEAR(r.root_delay, 1e-9, 1e-9 * 1e-7);
    EXPECT_NEAR(r.root_dispersion, 12e-6, 12e-6 * 1e-7);
    EXPECT_NEAR(r.freq_ppm, -3.5, 1e-6);
    EXPECT_NEAR(r.skew_ppm, 0.01, 1e-8);

    // The second argument is the current time in Unix seconds. It is two seconds after the
    // reference time, which is where the expected since_update_seconds of 2 comes from.
    const auto reading = chrony::reading_from_tracking(r, 1798934402.25);
    EXPECT_EQ(reading.status, clock_error_status::synchronised);
    EXPECT_EQ(reading.source, internal::clock_error_source::chrony);
    // The bound is the size of the current correction plus half the root delay plus the root
    // dispersion: 250e-6 + 1e-9 / 2 + 12e-6 = 262.0005e-6 seconds.
    EXPECT_NEAR(reading.bound_seconds, 250e-6 + 0.5e-9 + 12e-6, 262e-6 * 1e-7);
    EXPECT_NEAR(reading.offset_seconds, 250e-6, 250e-6 * 1e-7);
    EXPECT_NEAR(reading.since_update_seconds, 2, 1e-6);
}

// One damaged reply: the byte at offset at, counted from the start of the datagram, is replaced by
// value, and the decoder is told the datagram has size bytes.
struct mutated_reply : zel_test::named_case<mutated_reply> {
    std::size_t at;
    unsigned char value;
    std::size_t size;
    fault expected;
};

class ChronyBadReply : public ::testing::TestWithParam<mutated_reply> {};

TEST_P(ChronyBadReply, IsRefused) {
    const mutated_reply c = GetParam();
    auto bytes = tracking_reply(77);
    // An offset past the end means no byte is changed, which is how the rows that only shorten the
    // reply are written.
    if (c.at < bytes.size()) bytes[c.at] = c.value;
    chrony::tracking_report r;
    // The sentinel is a value the decoder would refuse as a dispersion, so finding it afterwards
    // shows that nothing was stored in this field before the refusal.
    r.root_dispersion = -42;  // untouched on a refusal
    EXPECT_EQ(chrony::decode_tracking_reply(bytes.data(), c.size, 77, r), c.expected);
    EXPECT_EQ(r.root_dispersion, -42);
}

constexpr std::size_t whole = chrony::tracking_reply_size;
// Must stay larger than the reply size, or the rows that use it would overwrite a byte as well as
// cut the length.
constexpr std::size_t untouched = 1000;

// Each row breaks one thing, so the expected fault names the check that caught it. Multi-byte
// fields are big-endian, so changing the low byte is enough: byte 19 turns sequence 77 into 78,
// and byte 5 turns command 33 into 34. Changing the high byte makes a figure huge: 250000000 is
// 0x0ee6b280, and a leading 0xff makes it 4293309056, far more than the nanoseconds in a second.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChronyBadReply,
    ::testing::Values(
        mutated_reply{{"empty"}, untouched, 0, 0, fault::short_reply},
        mutated_reply{{"header_only"}, untouched, 0, 28, fault::short_reply},
        mutated_reply{{"one_byte_short"}, untouched, 0, whole - 1, fault::short_reply},
        mutated_reply{{"version_5"}, 0, 5, whole, fault::wrong_version},
        mutated_reply{{"a_request"}, 1, 1, whole, fault::wrong_packet_type},
        mutated_reply{{"other_reply"}, 7, 6, whole, fault::wrong_command},
        mutated_reply{{"other_command"}, 5, 34, whole, fault::wrong_command},
        mutated_reply{{"other_sequence"}, 19, 78, whole, fault::wrong_sequence},
        mutated_reply{{"unauthorised"}, 9, 2, whole, fault::refused_by_daemon},
        mutated_reply{{"nanoseconds_too_big"}, 28 + 36, 0xff, whole, fault::bad_figure},
        // The first byte holds the coefficient's sign bit.
        mutated_reply{{"negative_root_delay"}, 28 + 64, 0xff, whole, fault::bad_figure},
        mutated_reply{{"negative_root_dispersion"}, 28 + 68, 0xff, whole, fault::bad_figure}),
    zel_test::case_name());

// These replies are well formed, so decoding must succeed. It is reading_from_tracking that
// declines to give a bound, and it must leave bound_seconds at 0 instead of the figure it
// rejected.
TEST(ChronyReply, GivesNoBoundWhileUnsynchronisedOrHuge) {
    struct {
        const char* name;
        tracking_figures f;
    } cases[] = {{"leap_unsynchronised", {}}, {"no_reference", {}}, {"bound_of_hours", {}}};
    // Leap status 3 is NTP's mark for a clock that is not synchronised.
    cases[0].f.leap_status = 3;
    cases[1].f.ref_id = 0;
    // The dispersion alone makes the bound at least 10800 seconds, which must be over
    // largest_bound_seconds for this case to hold.
    cases[2].f.root_dispersion = 3 * 3600;
    for (const auto& c : cases) {
        const auto bytes = tracking_reply(5, c.f);
        chrony::tracking_report r;
        ASSERT_EQ(chrony::decode_tracking_reply(bytes.data(), bytes.size(), 5, r), fault::none)
            << c.name;
        const auto reading = chrony::reading_from_tracking(r, 1798934400.0);
        EXPECT_EQ(reading.status, clock_error_status::unknown) << c.name;
        EXPECT_FALSE(reading.has_bound()) << c.name;
        EXPECT_EQ(reading.bound_seconds, 0) << c.name;
    }
}

// Whatever the bytes, the decoder stays inside them, and a reply it accepts
// gives either no bound or a finite one that is not negative.
void expect_sound(const unsigned char* bytes, std::size_t size, std::uint32_t sequence,
                  std::size_t& accepted) {
    chrony::tracking_report r;
    // A refusal is a good outcome for damaged bytes. The checks below concern accepted replies,
    // and the counter lets the caller prove that there were some.
    if (chrony::decode_tracking_reply(bytes, size, sequence, r) != fault::none) return;
    ++accepted;
    ASSERT_TRUE(std::isfinite(r.current_correction));
    ASSERT_GE(r.root_delay, 0);
    ASSERT_GE(r.root_dispersion, 0);
    const auto reading = chrony::reading_from_tracking(r, 1798934400.0);
    if (reading.has_bound()) {
        ASSERT_TRUE(std::isfinite(reading.bound_seconds));
        ASSERT_GE(reading.bound_seconds, 0);
        ASSERT_LE(reading.bound_seconds, chrony::largest_bound_seconds);
        // The correction's size is one of the terms of the bound, so a bound smaller than the
        // offset would mean a term was lost or had the wrong sign.
        ASSERT_GE(reading.bound_seconds, std::fabs(reading.offset_seconds));
    } else {
        ASSERT_EQ(reading.bound_seconds, 0);
    }
}

TEST(ChronyReplyFuzz, RandomAndMutatedRepliesNeverYieldABadBound) {
    // A fixed seed replays the same 300000 inputs on each run, so a failing one can be found
    // again.
    std::mt19937_64 random(0x2027'0104);
    const auto good = tracking_reply(77);
    std::size_t accepted = 0;
    // Exactly sized heap buffers, so that AddressSanitizer sees a read past
    // the end.
    for (int i = 0; i < 300000; ++i) {
        std::vector<unsigned char> bytes;
        if (i % 3 == 0) {
            // Lengths run from 0 to 159, on both sides of the length of a whole reply.
            bytes.resize(random() % 160);
            for (auto& b : bytes) b = static_cast<unsigned char>(random());
            if (bytes.size() >= 2 && (i & 1)) {
                bytes[0] = 6;  // past the first checks more often
                bytes[1] = 2;
            }
        } else {
            bytes.assign(good.begin(), good.end());
            // One to six single-bit flips keep most of a good reply intact. The same bit may be
            // picked twice, which undoes the flip.
            const int flips = 1 + static_cast<int>(random() % 6);
            for (int k = 0; k < flips; ++k)
                bytes[random() % bytes.size()] ^= static_cast<unsigned char>(1u << (random() % 8));
            // Some mutated replies also change length, to anything from empty to 39 bytes longer
            // than a whole one. Added bytes are zero.
            if (i % 7 == 0) bytes.resize(random() % (bytes.size() + 40));
        }
        expect_sound(bytes.data(), bytes.size(), 77, accepted);
        // An ASSERT inside expect_sound returns from that function alone, so the loop has to ask
        // whether it failed and stop here.
        if (HasFatalFailure()) return;
    }
    // Mutations of the figures alone stay replies: the fuzz went past the
    // header checks.
    EXPECT_GT(accepted, 10000u);
    chrony::tracking_report r;
    // A null buffer must be refused even though the stated length of 104 would be enough for a
    // reply.
    EXPECT_EQ(chrony::decode_tracking_reply(nullptr, 104, 77, r), fault::short_reply);
}

}  // namespace

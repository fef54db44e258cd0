// chrony's command protocol, as far as the tracking report: the request a
// client sends to the command port (UDP 323 on localhost by default, open to
// any local user) and the decoding of the reply. Every field is big-endian.
// The request is padded to the length of its reply, as chrony requires of a
// request so that it cannot be used to amplify traffic.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "clock_error_reading.hpp"
#include "wire_bytes.hpp"

namespace zel {
namespace internal {
namespace chrony {

constexpr std::uint8_t protocol_version = 6;
constexpr std::uint8_t packet_request = 1;
constexpr std::uint8_t packet_reply = 2;
constexpr std::uint16_t request_tracking = 33;
constexpr std::uint16_t reply_tracking = 5;
constexpr std::uint16_t status_success = 0;
constexpr std::uint16_t leap_unsynchronised = 3;
constexpr std::uint16_t default_port = 323;

// The request's header is 20 bytes, the reply's 28; the tracking report
// after it is 76.
constexpr std::size_t reply_header_size = 28;
constexpr std::size_t tracking_reply_size = reply_header_size + 76;
constexpr std::size_t tracking_request_size = tracking_reply_size;

// chrony's 32-bit float: a 7-bit signed exponent over a 25-bit signed
// coefficient, value = coefficient * 2^(exponent - 25). Every pattern is a
// finite number.
constexpr int float_coefficient_bits = 25;

inline double decode_float(std::uint32_t bits) noexcept {
    std::int32_t exponent = static_cast<std::int32_t>(bits >> float_coefficient_bits);
    if (exponent >= 64) exponent -= 128;
    std::int32_t coefficient =
        static_cast<std::int32_t>(bits & ((1u << float_coefficient_bits) - 1));
    if (coefficient >= (1 << (float_coefficient_bits - 1)))
        coefficient -= 1 << float_coefficient_bits;
    return std::ldexp(static_cast<double>(coefficient), exponent - float_coefficient_bits);
}

// The nearest pattern to a value, for replies that tests and fakes build.
inline std::uint32_t encode_float(double value) noexcept {
    if (!std::isfinite(value) || value == 0) return 0;
    // |value| = m * 2^k with 0.5 <= m < 1: 24 bits of m under the sign.
    int k = 0;
    std::frexp(value, &k);
    int exponent = k + 1;
    exponent = exponent < -64 ? -64 : exponent > 63 ? 63 : exponent;
    constexpr long long coefficient_max = (1ll << (float_coefficient_bits - 1)) - 1;
    long long coefficient = std::llround(std::ldexp(value, float_coefficient_bits - exponent));
    if (coefficient > coefficient_max && exponent < 63) {
        ++exponent;  // rounded up to the next power of two
        coefficient = std::llround(std::ldexp(value, float_coefficient_bits - exponent));
    }
    if (coefficient > coefficient_max) coefficient = coefficient_max;
    if (coefficient < -coefficient_max - 1) coefficient = -coefficient_max - 1;
    return (static_cast<std::uint32_t>(exponent) << float_coefficient_bits) |
           (static_cast<std::uint32_t>(coefficient) & ((1u << float_coefficient_bits) - 1));
}

// Fills buffer (tracking_request_size bytes) with the tracking request.
inline void encode_tracking_request(unsigned char* buffer, std::uint32_t sequence) noexcept {
    for (std::size_t i = 0; i < tracking_request_size; ++i) buffer[i] = 0;
    buffer[0] = protocol_version;
    buffer[1] = packet_request;
    wire::store_be<2>(buffer + 4, request_tracking);
    wire::store_be<4>(buffer + 8, sequence);
}

struct tracking_report {
    std::uint32_t ref_id = 0;
    std::uint16_t stratum = 0;
    std::uint16_t leap_status = leap_unsynchronised;
    double ref_time_unix_seconds = 0;  // when chrony last updated the clock
    // UTC - system clock, as chrony reckons it (chronyc's "System time",
    // slow when positive).
    double current_correction = 0;
    double last_offset = 0;
    double rms_offset = 0;
    double freq_ppm = 0;
    double resid_freq_ppm = 0;
    double skew_ppm = 0;
    double root_delay = 0;
    // Grown by chrony up to the instant of its reply.
    double root_dispersion = 0;
    double last_update_interval = 0;
};

enum class reply_fault : std::uint8_t {
    none = 0,
    short_reply,
    wrong_version,
    wrong_packet_type,
    wrong_command,
    wrong_sequence,
    refused_by_daemon,  // a status other than success
    bad_figure,         // a root delay or dispersion below zero, a bad time
};

inline const char* reply_fault_name(reply_fault f) noexcept {
    switch (f) {
        case reply_fault::none:
            return "none";
        case reply_fault::short_reply:
            return "short reply";
        case reply_fault::wrong_version:
            return "wrong protocol version";
        case reply_fault::wrong_packet_type:
            return "not a reply";
        case reply_fault::wrong_command:
            return "not a tracking reply";
        case reply_fault::wrong_sequence:
            return "wrong sequence number";
        case reply_fault::refused_by_daemon:
            return "refused by chrony";
        case reply_fault::bad_figure:
            return "bad figure";
    }
    return "unknown";
}

// Decodes a tracking reply to the request of that sequence number.
inline reply_fault decode_tracking_reply(const unsigned char* bytes, std::size_t size,
                                         std::uint32_t sequence, tracking_report& out) noexcept {
    if (bytes == nullptr || size < reply_header_size) return reply_fault::short_reply;
    if (bytes[0] != protocol_version) return reply_fault::wrong_version;
    if (bytes[1] != packet_reply) return reply_fault::wrong_packet_type;
    if (wire::load_be<4>(bytes + 16) != sequence) return reply_fault::wrong_sequence;
    if (wire::load_be<2>(bytes + 8) != status_success) return reply_fault::refused_by_daemon;
    if (wire::load_be<2>(bytes + 4) != request_tracking ||
        wire::load_be<2>(bytes + 6) != reply_tracking)
        return reply_fault::wrong_command;
    if (size < tracking_reply_size) return reply_fault::short_reply;

    const unsigned char* d = bytes + reply_header_size;
    auto figure = [d](std::size_t at) {
        return decode_float(static_cast<std::uint32_t>(wire::load_be<4>(d + at)));
    };
    tracking_report r;
    r.ref_id = static_cast<std::uint32_t>(wire::load_be<4>(d));
    // d + 4: the source's address, 20 bytes, not needed for a bound.
    r.stratum = static_cast<std::uint16_t>(wire::load_be<2>(d + 24));
    r.leap_status = static_cast<std::uint16_t>(wire::load_be<2>(d + 26));
    std::uint64_t seconds_high = wire::load_be<4>(d + 28);
    const std::uint64_t seconds_low = wire::load_be<4>(d + 32);
    const std::uint64_t nanoseconds = wire::load_be<4>(d + 36);
    if (seconds_high == 0x7fffffff) seconds_high = 0;  // chrony's "no high word"
    if (nanoseconds >= 1000000000u) return reply_fault::bad_figure;
    r.ref_time_unix_seconds = static_cast<double>((seconds_high << 32) | seconds_low) +
                              static_cast<double>(nanoseconds) * 1e-9;
    r.current_correction = figure(40);
    r.last_offset = figure(44);
    r.rms_offset = figure(48);
    r.freq_ppm = figure(52);
    r.resid_freq_ppm = figure(56);
    r.skew_ppm = figure(60);
    r.root_delay = figure(64);
    r.root_dispersion = figure(68);
    r.last_update_interval = figure(72);
    if (!std::isfinite(r.current_correction) || !is_error_figure(r.root_delay) ||
        !is_error_figure(r.root_dispersion))
        return reply_fault::bad_figure;
    out = r;
    return reply_fault::none;
}

// A bound beyond this says chrony has no useful figure; it is refused
// rather than served as a bound nobody could use.
constexpr double largest_bound_seconds = 1e4;

// The bound of a decoded report: |current correction| + root delay / 2 +
// root dispersion, the distance from UTC that chrony's figures allow.
// now_unix_seconds is the system clock at the read, for the report's age.
inline clock_error_reading reading_from_tracking(const tracking_report& r,
                                                 double now_unix_seconds) noexcept {
    clock_error_reading reading = unknown_clock_error(clock_error_source::chrony);
    if (r.leap_status == leap_unsynchronised || r.ref_id == 0) return reading;
    const double bound = std::fabs(r.current_correction) + r.root_delay / 2 + r.root_dispersion;
    if (!is_error_figure(bound) || bound > largest_bound_seconds) return reading;
    reading.status = clock_error_status::synchronised;
    reading.bound_seconds = bound;
    reading.offset_seconds = r.current_correction;
    const double age = now_unix_seconds - r.ref_time_unix_seconds;
    reading.since_update_seconds = std::isfinite(age) && age >= 0 ? age : -1;
    return reading;
}

}  // namespace chrony
}  // namespace internal
}  // namespace zel

// A tracking reply as chrony would send it, built field by field, for the
// decoder's tests and the fake daemons that answer the client.
#pragma once

#include <array>
#include <cstdint>

#include "zel/internal/clock_error/chrony_protocol.hpp"

namespace zel_test {

namespace chrony = zel::internal::chrony;
namespace wire = zel::internal::wire;

// The defaults describe a healthy, synchronised daemon, so a test changes only the figure it is
// about. Several tests spell out values worked out from these defaults, and they must change
// together.
struct tracking_figures {
    std::uint32_t ref_id = 0x5a544553;
    std::uint16_t stratum = 1;
    std::uint16_t leap_status = 0;
    std::uint64_t ref_time_seconds = 1798934400;  // 2027-01-04
    std::uint32_t ref_time_nanoseconds = 250000000;
    double current_correction = 250e-6;
    double root_delay = 1e-9;
    double root_dispersion = 12e-6;
    double freq_ppm = -3.5;
    double skew_ppm = 0.01;
    double last_update_interval = 1;
};

using reply_bytes = std::array<unsigned char, chrony::tracking_reply_size>;

// The array starts zeroed, so any header or address byte not stored below goes out as zero.
// Integers are big-endian, and offsets from d count from the end of the header.
inline reply_bytes tracking_reply(std::uint32_t sequence, const tracking_figures& f = {}) {
    reply_bytes b{};
    b[0] = chrony::protocol_version;
    b[1] = chrony::packet_reply;
    wire::store_be<2>(&b[4], chrony::request_tracking);
    wire::store_be<2>(&b[6], chrony::reply_tracking);
    wire::store_be<2>(&b[8], chrony::status_success);
    wire::store_be<4>(&b[16], sequence);
    unsigned char* d = &b[chrony::reply_header_size];
    wire::store_be<4>(d, f.ref_id);
    wire::store_be<2>(d + 24, f.stratum);
    wire::store_be<2>(d + 26, f.leap_status);
    // The 64-bit seconds travel as two words, high word first. The default fits in 32 bits, so its
    // high word is 0.
    wire::store_be<4>(d + 28, f.ref_time_seconds >> 32);
    wire::store_be<4>(d + 32, f.ref_time_seconds & 0xffffffffu);
    wire::store_be<4>(d + 36, f.ref_time_nanoseconds);
    // The order is the order on the wire: entry i lands at d + 40 + 4 * i, so root_delay, entry 6,
    // is at 64 and root_dispersion, entry 7, at 68, the offsets the bad-reply cases overwrite. The
    // zeros hold the places of figures that tracking_figures does not carry.
    const double figures[] = {
        f.current_correction,  0, 0, f.freq_ppm, 0, f.skew_ppm, f.root_delay, f.root_dispersion,
        f.last_update_interval};
    for (int i = 0; i < 9; ++i) wire::store_be<4>(d + 40 + 4 * i, chrony::encode_float(figures[i]));
    return b;
}

}  // namespace zel_test

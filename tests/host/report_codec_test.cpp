// The words of the page's records: every figure goes there and comes back
// whole, at the word processes of this build agree on.
#include <zel/internal/host/report_codec.hpp>

#include <gtest/gtest.h>

#include <cstdint>

#include "../support/sample_log.hpp"

namespace {

using zel::internal::host_record;
using zel::internal::monitor_sample;
using zel::internal::status_figures;

using words = std::uint64_t[host_record::words];

// Every figure a value of its own, a negative one among them.
monitor_sample distinct_round() {
    monitor_sample m;
    double next = -1.25;
    zel::for_each_round_field(m, [&next](auto& value, const zel::round_field&) {
        value = static_cast<std::decay_t<decltype(value)>>(next);
        next += 1.0;
    });
    m.stepped = 1;
    return m;
}

TEST(report_codec, a_round_keeps_its_words_and_comes_back_whole) {
    const monitor_sample sent = distinct_round();
    words w;
    encode(sent, w);
    // The real figures in their order, then the flag, then nothing.
    const double reals[] = {sent.elapsed,   sent.filtered_diff,    sent.raw_diff, sent.error,
                            sent.frequency, sent.filtered_next,    sent.raw_next, sent.offset,
                            sent.residual,  sent.fitted_frequency, sent.span,     sent.next_round};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(zel::internal::bits_of(reals[i]), w[i]) << "word " << i;
    EXPECT_EQ(1u, w[12]);
    EXPECT_EQ(0u, w[13]);

    zel::statistics to;
    zel_test::monitor_log log;
    to.add_monitor_callback(&zel_test::monitor_log::callback, &log);
    zel::internal::deliver(to, zel::internal::record_monitor, w);
    ASSERT_EQ(1u, log.samples.size());
    // Each figure has a word of its own, checked above: the same words
    // again are every figure whole.
    words again;
    encode(log.samples[0], again);
    for (int i = 0; i < host_record::words; ++i) EXPECT_EQ(w[i], again[i]) << "word " << i;
}

TEST(report_codec, the_status_figures_keep_their_words_and_come_back_whole) {
    status_figures sent;
    sent.drift = -2.5e-6;
    sent.accuracy = 1e-7;
    sent.last_sync = 133540851680070000ull;
    sent.last_round = 133540851690070000ull;
    sent.sync_points = 4294967297ull;
    sent.rounds = 12;
    sent.failed_rounds = 3;
    sent.steps_seen = 1;
    words w;
    encode(sent, w);
    // The rest of the words are 0.
    const std::uint64_t expected[host_record::words] = {zel::internal::bits_of(sent.drift),
                                                        zel::internal::bits_of(sent.accuracy),
                                                        sent.last_sync,
                                                        sent.last_round,
                                                        sent.sync_points,
                                                        sent.rounds,
                                                        sent.failed_rounds,
                                                        sent.steps_seen};
    for (int i = 0; i < host_record::words; ++i) EXPECT_EQ(expected[i], w[i]) << "word " << i;

    words again;
    encode(zel::internal::figures_of(w), again);
    for (int i = 0; i < host_record::words; ++i) EXPECT_EQ(w[i], again[i]) << "word " << i;
}

}  // namespace

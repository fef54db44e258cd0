// What the tuner last recorded about itself, for any thread to copy without
// a lock: the figures of time_provider::status().
//
// Published as the calibration is: the one writer fills the slot that
// readers are not directed to and then directs them to it, so a reader only
// retries when it was held up across two writes.
#pragma once

#include <atomic>
#include <cstdint>

namespace zel {
namespace internal {

struct status_figures {
    double drift = 0.0;     // s
    double accuracy = 0.0;  // s
    std::uint64_t last_sync = 0;
    std::uint64_t last_round = 0;
    std::uint64_t sync_points = 0;
    std::uint64_t rounds = 0;
    std::uint64_t failed_rounds = 0;
    std::uint64_t steps_seen = 0;
};

class status_board {
public:
    status_board() noexcept = default;
    status_board(const status_board&) = delete;
    status_board& operator=(const status_board&) = delete;

    // Writer only.
    void write(const status_figures& f) noexcept {
        const unsigned next = 1u - m_current.load(std::memory_order_relaxed);
        m_slots[next].store(f);
        m_current.store(next, std::memory_order_release);
    }

    // Any thread.
    status_figures read() const noexcept {
        status_figures f;
        while (!m_slots[m_current.load(std::memory_order_acquire)].try_load(f)) {
        }
        return f;
    }

private:
    // Every field an atomic, with the version odd while it is written: see
    // time_data_slot for the reasoning.
    struct slot {
        std::atomic<std::uint32_t> version{0};
        std::atomic<double> drift{0.0};
        std::atomic<double> accuracy{0.0};
        std::atomic<std::uint64_t> fields[6] = {};

        void store(const status_figures& f) noexcept {
            const std::uint32_t v = version.load(std::memory_order_relaxed);
            version.store(v + 1, std::memory_order_relaxed);
            drift.store(f.drift, std::memory_order_release);
            accuracy.store(f.accuracy, std::memory_order_release);
            const std::uint64_t values[6] = {f.last_sync, f.last_round,    f.sync_points,
                                             f.rounds,    f.failed_rounds, f.steps_seen};
            for (int i = 0; i < 6; ++i) fields[i].store(values[i], std::memory_order_release);
            version.store(v + 2, std::memory_order_release);
        }

        bool try_load(status_figures& f) const noexcept {
            const std::uint32_t before = version.load(std::memory_order_acquire);
            if (before & 1u) return false;
            status_figures copy;
            copy.drift = drift.load(std::memory_order_acquire);
            copy.accuracy = accuracy.load(std::memory_order_acquire);
            std::uint64_t values[6];
            for (int i = 0; i < 6; ++i) values[i] = fields[i].load(std::memory_order_acquire);
            if (version.load(std::memory_order_relaxed) != before) return false;
            copy.last_sync = values[0];
            copy.last_round = values[1];
            copy.sync_points = values[2];
            copy.rounds = values[3];
            copy.failed_rounds = values[4];
            copy.steps_seen = values[5];
            f = copy;
            return true;
        }
    };

    slot m_slots[2];
    std::atomic<unsigned> m_current{0};
};

}  // namespace internal
}  // namespace zel

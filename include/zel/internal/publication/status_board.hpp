// What the tuner last recorded about itself, for any thread to copy without
// a lock: the figures of time_provider::status().
//
// Published as the calibration is: the one writer fills the slot that
// readers are not directed to and then directs them to it, so a reader only
// retries when it was held up across two writes.
#pragma once

#include <atomic>
#include <cstdint>

#include "../../status.hpp"
#include "time_data.hpp"

namespace zel {
namespace internal {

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
        figures_held_as<std::atomic> cells;

        void store(const status_figures& f) noexcept {
            const std::uint32_t v = version.load(std::memory_order_relaxed);
            version.store(v + 1, std::memory_order_relaxed);
            for_each_status_figure(cells, f, [](auto& cell, const auto& value) {
                cell.store(value, std::memory_order_release);
            });
            version.store(v + 2, std::memory_order_release);
        }

        bool try_load(status_figures& f) const noexcept {
            const std::uint32_t before = version.load(std::memory_order_acquire);
            if (before & 1u) return false;
            status_figures copy;
            for_each_status_figure(cells, copy, [](const auto& cell, auto& value) {
                value = cell.load(std::memory_order_acquire);
            });
            if (version.load(std::memory_order_relaxed) != before) return false;
            f = copy;
            return true;
        }
    };

    slot m_slots[2];
    std::atomic<unsigned> m_current{0};
};

// What a provider's status says besides the tuner's figures: how it keeps
// the time, fixed when it is made.
struct status_basis {
    sync_source source = sync_source::tick_edges;
    tracking_mode mode = tracking_mode::stepping;
    bool fitted_rate = false;
    long long tolerance_ns = 0;
    std::int64_t nominal_frequency = 0;
    const char* counter = nullptr;  // the counter's name, which lives as long as the process
};

// The one way a basis is made, for a provider of this process and a page
// alike: the settings chosen, whether the points come from the precise time
// (the setting may have found none), the counter's nominal rate and its name.
inline status_basis basis_of(const settings& s, bool precise, std::int64_t nominal_frequency,
                             const char* counter) noexcept {
    return status_basis{precise ? sync_source::precise_time : sync_source::tick_edges,
                        s.tracking(),
                        s.fitted_rate,
                        s.tolerance_in_ns(),
                        nominal_frequency,
                        counter};
}

// The snapshot of time_provider::status(), from the calibration in force
// (null when no whole copy of it could be taken) and the tuner's figures.
inline void fill_status(provider_status& s, const status_basis& b, const time_data* td,
                        const status_figures& f) noexcept {
    s.made = true;
    s.calibrated = td && td->counts_per_100ns > 0.0;
    s.source = b.source;
    s.mode = b.mode;
    s.fitted_rate = b.fitted_rate;
    s.counter = b.counter;
    s.tolerance_seconds = static_cast<double>(b.tolerance_ns) / 1e9;
    s.frequency_hz = td ? td->frequency : 0.0;
    s.rate_offset_ppm = td && b.nominal_frequency > 0
                            ? (td->frequency / static_cast<double>(b.nominal_frequency) - 1.0) * 1e6
                            : 0.0;
    for_each_shown_figure(s, f, [](auto& shown, const auto& figure) { shown = figure; });
}

}  // namespace internal
}  // namespace zel

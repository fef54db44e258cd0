// What the status line tells about a run: gathered from the reports on the
// tuner thread, read and written out by the main thread.
#pragma once

#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iomanip>
#include <mutex>
#include <sstream>
#include <string>

#include <zel/statistics.hpp>
#include <zel/time_provider.hpp>

#include "console_platform.hpp"

class run_status {
public:
    // The counts and the last values, as one consistent copy.
    struct snapshot {
        unsigned long syncPoints = 0;
        unsigned long tuningRounds = 0;
        double filteredDiff = 0.0;       // s, of the last tuning round
        double frequency = 0.0;          // Hz, of the last tuning round
        std::int64_t accuracyTicks = 0;  // of the last sync point
    };

    run_status() = default;
    run_status(const run_status&) = delete;
    run_status& operator=(const run_status&) = delete;

    // Rung at every report: a thread waiting on it wakes once per report or
    // burst of reports.
    report_signal& reported() { return m_reported; }

    snapshot read() const {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_last;
    }

    void addSync(const zel::sync_sample& sample) {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            ++m_last.syncPoints;
            m_last.accuracyTicks = sample.point.accuracy();
        }
        m_reported.notify();
    }

    void addMonitor(const zel::monitor_sample& sample) {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            ++m_last.tuningRounds;
            m_last.filteredDiff = sample.filtered_diff;
            m_last.frequency = sample.frequency;
        }
        m_reported.notify();
    }

private:
    mutable std::mutex m_lock;
    snapshot m_last;
    report_signal m_reported;
};

// Observers that feed a run_status (pv) from the reports.
inline void syncStatusCallback(zel::sync_sample* sample, void* pv, int reason) {
    assert(0 != pv);
    if (0 == pv || zel::cb_sample != reason) return;
    static_cast<run_status*>(pv)->addSync(*sample);
}

inline void monitorStatusCallback(zel::monitor_sample* sample, void* pv, int reason) {
    assert(0 != pv);
    if (0 == pv || zel::cb_sample != reason) return;
    static_cast<run_status*>(pv)->addMonitor(*sample);
}

// The widest status line: it must fit an 80-column console without wrapping.
constexpr std::size_t status_text_columns = 79;

// `value` as it shows with `digits` decimals: a value that rounds to zero
// shows as +0.00, whatever its sign.
inline double shownAs(double value, int digits) {
    const double scale = std::pow(10.0, digits);
    return std::round(value * scale) / scale + 0.0;
}

// One line, such as
//   00:01:05  syncs 14  rounds 12  drift -1.25 us  rate +0.312 ppm  acc 280 ns
// with the time since the collection began, the drift the last tuning round
// filtered, its frequency as an offset from the nominal one and the
// accuracy of the last sync point. "--" stands for what has not come yet.
inline std::string statusText(const run_status::snapshot& status, double elapsedSeconds,
                              double nominalHz) {
    const unsigned long seconds =
        elapsedSeconds > 0.0 ? static_cast<unsigned long>(elapsedSeconds) : 0;
    const bool nominalKnown = nominalHz > 0.0 && std::isfinite(nominalHz);
    std::ostringstream os;
    os.fill('0');
    os << std::setw(2) << seconds / 3600 << ':' << std::setw(2) << seconds / 60 % 60 << ':'
       << std::setw(2) << seconds % 60;
    os << "  syncs " << status.syncPoints << "  rounds " << status.tuningRounds;
    os << std::fixed << std::showpos;
    os << "  drift ";
    if (status.tuningRounds > 0) {
        os << std::setprecision(2) << shownAs(status.filteredDiff * 1e6, 2);
    } else {
        os << "--";
    }
    os << " us  rate ";
    if (status.tuningRounds > 0 && nominalKnown) {
        os << std::setprecision(3) << shownAs((status.frequency - nominalHz) / nominalHz * 1e6, 3);
    } else {
        os << "--";
    }
    os << std::noshowpos << " ppm  acc ";
    if (status.syncPoints > 0 && nominalKnown) {
        os << std::setprecision(0) << static_cast<double>(status.accuracyTicks) / nominalHz * 1e9;
    } else {
        os << "--";
    }
    os << " ns";
    std::string text = os.str();
    if (text.size() > status_text_columns) text.resize(status_text_columns);
    return text;
}

// Runs the tuner thread's loop on the simulated machine as the system would:
// the check timer fires every 100 ms, the tuning timer when it falls due, and
// simulated time moves to each expiry in turn (later, when a round took
// longer than the gap). A test hooks in before each event to change the
// machine or look at the calibration.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>

#include "fake_os.hpp"

namespace zel_test {

class simulated_loop {
public:
    explicit simulated_loop(fake_os& os) : m_os(os) {}

    // Runs the loop for `seconds` of simulated time from now; `before_event`
    // gets the simulated seconds since the start and may post messages.
    void run(double seconds, std::function<void(double)> before_event = nullptr) {
        const std::int64_t start = m_os.true_ns;
        const std::int64_t end = start + static_cast<std::int64_t>(seconds * 1e9);
        std::int64_t next_check = start + check_period_ns;
        m_os.on_wait = [&, start]() -> DWORD {
            const std::int64_t tune_due = next_round_due();
            const std::int64_t due = tune_due < next_check ? tune_due : next_check;
            if (due > end) {
                m_os.post(WM_QUIT);
                return WAIT_OBJECT_0 + 2;
            }
            if (m_os.true_ns < due) m_os.true_ns = due;
            if (before_event) before_event(static_cast<double>(m_os.true_ns - start) / 1e9);
            if (!m_os.queue.empty()) return WAIT_OBJECT_0 + 2;
            if (due == tune_due) return WAIT_OBJECT_0 + 1;
            next_check += check_period_ns;
            return WAIT_OBJECT_0;
        };
        m_os.run_tuner_thread();
        m_os.on_wait = nullptr;
    }

private:
    static constexpr std::int64_t check_period_ns = 100000000;

    // From the tuning timer's last arming: relative, in 100-ns units.
    std::int64_t next_round_due() const {
        const HANDLE tune_timer = m_os.handle_named("timer:manual");
        for (auto a = m_os.armings.rbegin(); a != m_os.armings.rend(); ++a) {
            if (a->timer == tune_timer) return a->at_ns + (-a->due) * 100;
        }
        throw std::logic_error("the tuning timer was never armed");
    }

    fake_os& m_os;
};

}  // namespace zel_test

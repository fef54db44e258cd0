// Runs the tuner thread's loop on the simulated machine as the system would:
// the check fires every 100 ms, the round when it falls due, and simulated
// time moves to each in turn (later, when a round took longer than the gap).
// A test hooks in before each event to change the machine, announce a time
// change or look at the calibration.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>

#include "fake_platform.hpp"

namespace zel_test {

class simulated_loop {
public:
    explicit simulated_loop(fake_machine& machine) : m_machine(machine) {}

    // Runs the loop for `seconds` of simulated time from now; `before_event`
    // gets the simulated seconds since the start.
    void run(double seconds, std::function<void(double)> before_event = nullptr) {
        const std::int64_t start = m_machine.true_ns;
        const std::int64_t end = start + static_cast<std::int64_t>(seconds * 1e9);
        std::int64_t next_check = start + check_period_ns;
        m_machine.on_wait = [&, start]() -> upkeep_event {
            const std::int64_t round_due = next_round_due();
            const std::int64_t due = round_due < next_check ? round_due : next_check;
            if (due > end) {
                m_machine.quit_pending = true;
                return upkeep_event::quit;
            }
            if (m_machine.true_ns < due) m_machine.true_ns = due;
            if (before_event) before_event(static_cast<double>(m_machine.true_ns - start) / 1e9);
            if (m_machine.time_change_pending) {
                m_machine.time_change_pending = false;
                return upkeep_event::time_changed;
            }
            if (due == round_due) return upkeep_event::round;
            next_check += check_period_ns;
            return upkeep_event::check;
        };
        m_machine.quit_pending = false;
        m_machine.run_tuner_thread();
        m_machine.on_wait = nullptr;
    }

private:
    static constexpr std::int64_t check_period_ns = 100000000;

    // From the round's last arming.
    std::int64_t next_round_due() const {
        const fake_machine::arming* a = m_machine.last_round_arming();
        if (!a) throw std::logic_error("the round was never armed");
        return a->at_ns + static_cast<std::int64_t>(a->delay * 1e9 + 0.5);
    }

    fake_machine& m_machine;
};

}  // namespace zel_test

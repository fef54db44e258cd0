// Runs the tuner thread's loop on the simulated machine as the system would:
// the check and the round each when they fall due, and simulated time moves
// to each in turn (later, when a round took longer than the gap).
// A test hooks in before each event to change the machine, announce a time
// change or look at the calibration.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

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
        m_machine.on_wait = [&, start]() -> tuner_event {
            const std::int64_t round_due = due_at("round");
            const std::int64_t next_check = due_at("check");
            const std::int64_t due = round_due < next_check ? round_due : next_check;
            if (due > end) {
                m_machine.quit_pending = true;
                return tuner_event::quit;
            }
            if (m_machine.true_ns < due) m_machine.true_ns = due;
            if (before_event) before_event(static_cast<double>(m_machine.true_ns - start) / 1e9);
            if (m_machine.time_change_pending) {
                m_machine.time_change_pending = false;
                return tuner_event::time_changed;
            }
            if (due == round_due) return tuner_event::round;
            return tuner_event::check;
        };
        m_machine.quit_pending = false;
        m_machine.run_tuner_thread();
        m_machine.on_wait = nullptr;
    }

private:
    // From the timer's last arming.
    std::int64_t due_at(const char* timer) const {
        const fake_machine::arming* a = m_machine.last_arming(timer);
        if (!a) throw std::logic_error(std::string("never armed: ") + timer);
        return a->at_ns + static_cast<std::int64_t>(a->delay * 1e9 + 0.5);
    }

    fake_machine& m_machine;
};

}  // namespace zel_test

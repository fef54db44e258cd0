// A provider that keeps its calibration itself: without settings::per_host,
// or where the host's page was refused.
//
// A forked child has the calibration but not the tuner thread. It goes on
// converting with what it inherited, and once it asks for its registry (it
// wants to observe, so it wants upkeep), it starts a synchronizer of its own
// that carries on from that calibration, without a step.
#pragma once

#include <atomic>
#include <cstdint>

#include "../../settings.hpp"
#include "../../statistics.hpp"
#include "../../status.hpp"
#include "../config.hpp"
#include "../observers/scoped_lock.hpp"
#include "../platform/host.hpp"
#include "../platform/platform.hpp"
#include "../publication/calibration_route.hpp"
#include "calibration_keeper.hpp"
#include "own_calibration.hpp"

namespace zel {
namespace internal {

class local_keeper final : public calibration_keeper {
public:
    // `refusal`, when not null, is why the host's page was refused: a
    // string that lives as long as the process. Throws what the
    // synchronizer's making throws.
    local_keeper(const settings& s, calibration_route& route, const char* refusal,
                 const synchronizer::parts& parts)
        : m_own(s, m_statistics, parts), m_refusal(refusal), m_owner(native::own_pid()) {
        m_own.start();
        route.set(m_own.calibration());
        route.set_bound(m_own.bound());
        m_own.answer_bound_for(route);
    }
    local_keeper(const local_keeper&) = delete;
    local_keeper& operator=(const local_keeper&) = delete;

    statistics& get_statistics() override {
        if (m_owner.load(std::memory_order_acquire) != native::own_pid()) restart_in_child();
        return m_statistics;
    }

    // Any thread.
    void status(provider_status& s) const noexcept override {
        m_own.status(s);
        s.role = m_refusal ? provider_role::fallback : provider_role::own;
        s.role_reason = m_refusal;
    }

    // At exit: the tuner stops, in the process it runs in.
    void stop() noexcept override {
        if (m_owner.load(std::memory_order_acquire) == native::own_pid()) m_own.stop();
    }

private:
    ZEL_COLD void restart_in_child() {
        const scoped_lock hold(&m_restart);
        if (m_owner.load(std::memory_order_relaxed) == native::own_pid()) return;
        m_own.abandon();
        // Should this fail (a child without descriptors to spare), it stays
        // as it was, untuned, and the next call tries again.
        m_own.carry_on(m_own.hand_over());
        m_owner.store(native::own_pid(), std::memory_order_release);
    }

    statistics m_statistics;
    own_calibration m_own;
    const char* m_refusal;
    // The process whose tuner this is. A forked child's lock is made afresh.
    std::atomic<std::uint64_t> m_owner;
    native::recursive_lock m_restart{lock_rank::outer};
};

}  // namespace internal
}  // namespace zel

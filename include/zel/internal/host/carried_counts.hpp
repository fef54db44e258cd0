// The counts a process shows never go back: across a takeover, and when it
// follows the page again after answering alone, it shows the page's counts
// plus what its own calibration counted meanwhile.
#pragma once

#include <atomic>
#include <cstdint>

#include "../publication/status_fields.hpp"

namespace zel {
namespace internal {

// Each count the larger of the two.
inline status_figures highest_counts(status_figures a, const status_figures& b) noexcept {
    for_each_status_count(a, b, [](int, std::uint64_t& mine, const std::uint64_t& other) {
        if (other > mine) mine = other;
    });
    return a;
}

class carried_counts {
public:
    // `f` with what is carried added to each count; any thread.
    status_figures added_to(status_figures f) const noexcept {
        for_each_status_count(f, f, [this](int i, std::uint64_t& count, std::uint64_t&) {
            count += m_carried[i].load(std::memory_order_acquire);
        });
        return f;
    }

    // From now on, what `own` counted beyond `shared`; nothing when there is
    // no page to go on from.
    void carry(const status_figures* own, const status_figures* shared) noexcept {
        std::uint64_t carried[status_count_count] = {};
        if (own && shared) {
            for_each_status_count(
                *own, *shared,
                [&carried](int i, const std::uint64_t& mine, const std::uint64_t& theirs) {
                    carried[i] = mine - theirs;
                });
        }
        for (int i = 0; i < status_count_count; ++i) {
            m_carried[i].store(carried[i], std::memory_order_release);
        }
    }

private:
    std::atomic<std::uint64_t> m_carried[status_count_count] = {};
};

}  // namespace internal
}  // namespace zel

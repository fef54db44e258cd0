// Which round policy a mode of the settings runs, and what the rest of the
// provider must know of it: the one place that maps one to the other. A
// policy of its own is a file beside the two below and one case here.
#pragma once

#include <memory>

#include "../../settings.hpp"
#include "continuous_round.hpp"
#include "round_policy.hpp"
#include "stepping_round.hpp"

namespace zel {
namespace internal {

struct round_policy_kind {
    // Its time never steps back: a process follows a page kept so only
    // where the page is just ahead of its own line, not anywhere within the
    // tolerance, so that its time does not step back at the change.
    bool never_steps_back;
    std::unique_ptr<round_policy> (*make)(const policy_inputs&);
};

// The stepping mode, whatever the mode asked: what runs where no other mode
// can be chosen.
inline round_policy_kind stepping_policy(tracking_mode) noexcept {
    return {false, &stepping_round::make};
}

inline round_policy_kind policy_of(tracking_mode mode) noexcept {
    switch (mode) {
        case tracking_mode::continuous:
            return {true, &continuous_round::make};
        case tracking_mode::stepping:
            break;
    }
    return stepping_policy(mode);
}

}  // namespace internal
}  // namespace zel

// What lets others share a synchronizer's calibration: somewhere else each
// publication goes, and what a successor needs to carry on from it.
#pragma once

#include <cstdint>

#include "../bound/bound_terms.hpp"
#include "../publication/status_board.hpp"
#include "../publication/sync_point.hpp"
#include "../publication/time_data.hpp"

namespace zel {
namespace internal {

// Somewhere else every publication goes: a page that other processes read,
// or a calibration a process keeps beside its synchronizer.
class publication_mirror {
public:
    virtual void published(const time_data& td, const sync_point& reference) noexcept = 0;
    // The tuner's loop ran, at this counter reading, and has these figures:
    // at least every tuner_wait_ms while it runs. Its silence means that
    // the tuner has stopped.
    virtual void beat(std::int64_t, const status_figures&) noexcept {}
    // The error bound's terms, and whether a reader of the mirror asked
    // for them.
    virtual void bound_published(const bound_terms&) noexcept {}
    virtual bool bound_wanted() const noexcept { return false; }
    // The terms last published there, by this synchronizer or one before it.
    virtual bound_terms bound_published_last() const noexcept { return bound_terms(); }

protected:
    ~publication_mirror() = default;
};

// What a synchronizer needs to carry on from another one's calibration.
struct handed_over {
    time_data current;
    sync_point reference{0, 0, 0, 0};
    std::int64_t nominal_frequency = 0;
    std::int64_t accuracy_threshold = 0;
    bool precise = false;
    // The counts go on from these, so that no count goes back.
    status_figures figures;
    // The calibration may be off the system clock (it was left alone a
    // while, or the clock was set meanwhile): re-anchor at a fresh sync
    // point before the first round.
    bool reanchor = false;
};

}  // namespace internal
}  // namespace zel

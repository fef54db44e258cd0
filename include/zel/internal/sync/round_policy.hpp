// The seam between the tuner and the way it keeps the time: a round's
// policy is chosen once, when the synchronizer is made, and decides from a
// fresh sync point and the current calibration what happens next. It
// neither measures nor publishes; the tuner does both, and then reports.
#pragma once

#include <cstdint>

#include "../observers/round_fields.hpp"
#include "../publication/sync_point.hpp"
#include "../publication/time_data.hpp"
#include "filters.hpp"

namespace zel {
namespace internal {

// What a policy is given.
struct round_input {
    sync_point fresh;      // the sync point the tuner has just measured
    time_data current;     // the calibration readers use now
    sync_point reference;  // the sync point of the last publication
    std::int64_t now;      // the counter when the policy is asked
    bool clock_set;        // announced meanwhile, or a changed tick increment
};

// What a round tells its observers (round_fields.hpp lists the figures),
// and for the status how accurately it measured the drift.
struct round_record : round_figures {
    double accuracy = 0.0;  // s: both sync points' brackets
};

struct round_decision {
    enum kind {
        keep,     // the calibration stays as it is
        publish,  // `next` becomes the calibration, `reference` the reference
        resync,   // re-anchor at the fresh point, the rate kept
    } action = keep;
    time_data next;
    sync_point reference{0, 0, 0, 0};
    // The publication must not show an earlier time than the calibration it
    // replaces does at that instant.
    bool continuing = false;
    double delay = 0.0;
    // The policy wants another sync point this many seconds after the fresh
    // one before it decides (nothing else is done); below 0, it does not.
    double remeasure_after = -1.0;
    bool report = false;
    round_record record;
};

// What a policy is made from: the settings in the synchronizer's terms.
struct policy_inputs {
    double tolerance;        // the working tolerance, s
    double given_tolerance;  // the tolerance given, s
    double min_rate_error;   // the smallest rate error corrected
    double min_interval;     // s
    double max_interval;     // s
    double default_delay;    // s, before the first round and after a resync
    bool fitted;             // the rate from a fit over recent points
    bool precise;            // points from the precise time: cheap, whenever wanted
    double nominal_units_per_count;
    // The synchronizer's drift filters, which every publication resets.
    multi_filter& filter;
};

class round_policy {
public:
    virtual ~round_policy() = default;

    // The delay before the first round.
    virtual double first_delay() const noexcept = 0;

    // A precise start publishes its first calibration from two points taken
    // 5 ms apart: where it puts it, with the counter's rate `frequency`,
    // and what the policy keeps of both points.
    virtual sync_point start_anchor(const sync_point& second, double frequency) const noexcept {
        static_cast<void>(frequency);
        return second;
    }
    virtual void started(const sync_point& first, const sync_point& second) noexcept {
        static_cast<void>(first);
        published(second, true);
    }

    virtual round_decision decide(const round_input& in) = 0;

    // The tuner published: from the round's decision, or re-anchored at
    // `reference` for a set clock or a changed tick (`resynced`).
    virtual void published(const sync_point& reference, bool resynced) noexcept = 0;
};

}  // namespace internal
}  // namespace zel

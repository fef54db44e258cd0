// What lets another process share a synchronizer's calibration: somewhere
// else each publication goes, and what a successor needs to carry on from
// it.
#pragma once

#include <cstdint>

#include "../publication/sync_point.hpp"
#include "../publication/time_data.hpp"

namespace zel {
namespace internal {

// Somewhere else every publication goes: a page that other processes read.
class publication_mirror {
public:
    virtual void published(const time_data& td, const sync_point& reference) noexcept = 0;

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
};

}  // namespace internal
}  // namespace zel

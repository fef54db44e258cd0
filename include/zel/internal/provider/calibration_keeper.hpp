// What the provider asks of whoever keeps its calibration: a keeper of its
// own or this process's part in the host's page. Behind this, a program that
// only takes timestamps compiles no shared page, and one that only asks the
// status compiles no keeper at all.
#pragma once

#include "../../status.hpp"

namespace zel {

class statistics;

namespace internal {

class calibration_keeper {
public:
    // Any thread.
    virtual void status(provider_status& s) const noexcept = 0;
    virtual statistics& get_statistics() = 0;
    // At exit: the tuner stops, the calibration stays.
    virtual void stop() noexcept = 0;

protected:
    ~calibration_keeper() = default;
};

}  // namespace internal
}  // namespace zel

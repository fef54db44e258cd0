// The error of a provider that cannot start: the counter cannot be
// calibrated against the system clock (no counter, no usable tick edge in
// time, no processor to measure on). time_provider::instance() throws it,
// and the next call tries again; built without exceptions, zel reports its
// message and aborts instead.
#pragma once

#include <stdexcept>

namespace zel {

class calibration_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace zel

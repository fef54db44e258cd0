// Holds the registry's lock for the lifetime of a scope, so that no return
// or exception can leave it held.
#pragma once

#include <cassert>

#include "../platform/platform.hpp"

namespace zel {
namespace internal {

class scoped_lock {
public:
    explicit scoped_lock(native::recursive_lock* pcs) : m_pcs(pcs) {
        assert(0 != m_pcs);
        m_pcs->lock();
    }

    ~scoped_lock() { m_pcs->unlock(); }

    scoped_lock(const scoped_lock&) = delete;
    scoped_lock& operator=(const scoped_lock&) = delete;

private:
    native::recursive_lock* m_pcs;
};

}  // namespace internal
}  // namespace zel

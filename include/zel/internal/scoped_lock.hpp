// Holds a critical section for the lifetime of a scope, so that no return
// or exception can leave it entered.
#pragma once

#include <cassert>

#include "platform/windows_api.hpp"

namespace zel {
namespace internal {

class scoped_lock {
public:
    explicit scoped_lock(CRITICAL_SECTION* pcs) : m_pcs(pcs) {
        assert(0 != m_pcs);
        EnterCriticalSection(m_pcs);
    }

    ~scoped_lock() { LeaveCriticalSection(m_pcs); }

    scoped_lock(const scoped_lock&) = delete;
    scoped_lock& operator=(const scoped_lock&) = delete;

private:
    CRITICAL_SECTION* m_pcs;
};

}  // namespace internal
}  // namespace zel

// A kernel handle closed by its owner's destruction, so that a constructor
// that throws half-way releases every handle it had already created.
#pragma once

#include "platform/os_api.hpp"

namespace zel {
namespace internal {

template <class Api = os_api>
class owned_handle {
public:
    explicit owned_handle(HANDLE handle) noexcept : m_handle(handle) {}
    ~owned_handle() { close(); }

    owned_handle(const owned_handle&) = delete;
    owned_handle& operator=(const owned_handle&) = delete;

    HANDLE get() const noexcept { return m_handle; }
    explicit operator bool() const noexcept { return NULL != m_handle; }

    // Takes over a handle made later than the owner.
    void reset(HANDLE handle) noexcept {
        close();
        m_handle = handle;
    }

    void close() noexcept {
        if (NULL == m_handle) return;
        Api::CloseHandle(m_handle);
        m_handle = NULL;
    }

private:
    HANDLE m_handle;
};

}  // namespace internal
}  // namespace zel

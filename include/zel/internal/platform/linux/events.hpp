// Unnamed event objects.
#pragma once

#include "kernel_objects.hpp"
#include "last_error.hpp"
#include "types.hpp"

#include <memory>
#include <mutex>

namespace zel {
namespace internal {
namespace platform {

class event_object final : public kernel_object {
public:
    event_object(bool manual_reset, bool set) : m_manual_reset(manual_reset), m_set(set) {}

    bool signalled(monotonic_time) override { return m_set; }
    // An auto-reset event lets exactly one wait through per set.
    void satisfy() override {
        if (!m_manual_reset) m_set = false;
    }
    void set(bool on) { m_set = on; }

private:
    bool m_manual_reset;
    bool m_set;
};

inline BOOL change_event(HANDLE handle, bool on) {
    {
        std::lock_guard<std::mutex> guard(hub().lock);
        const std::shared_ptr<event_object> event = find_object<event_object>(handle);
        if (!event) return fail(ERROR_INVALID_HANDLE, FALSE);
        event->set(on);
    }
    if (on) announce_change();
    return TRUE;
}

}  // namespace platform
}  // namespace internal
}  // namespace zel

namespace zel {
namespace win32 {

// Named events would need a namespace shared between processes; zel has none.
inline HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manual_reset, BOOL initial_state,
                           LPCSTR name) {
    using namespace zel::internal::platform;
    if (name && *name) return fail(ERROR_NOT_SUPPORTED, HANDLE{nullptr});
    return insert_handle(
        std::make_shared<event_object>(manual_reset != FALSE, initial_state != FALSE));
}

inline BOOL SetEvent(HANDLE event) {
    return zel::internal::platform::change_event(event, true);
}

inline BOOL ResetEvent(HANDLE event) {
    return zel::internal::platform::change_event(event, false);
}

}  // namespace win32
}  // namespace zel

// Threads: real pthreads behind waitable handles.
#pragma once

#include "kernel_objects.hpp"
#include "last_error.hpp"
#include "thread_identity.hpp"
#include "types.hpp"
#include "user_objects.hpp"

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

namespace zel {
namespace internal {
namespace platform {

class thread_object final : public kernel_object {
public:
    explicit thread_object(DWORD id) : m_id(id) {}

    bool signalled(monotonic_time) override { return m_ended; }
    // A thread that did not fork is not there in the child: it has ended,
    // with exit code 0, having returned none.
    void after_fork_in_child(DWORD forking_thread) override {
        if (m_id != forking_thread && !m_ended) end(0);
    }

    DWORD exit_code() const { return m_ended ? m_exit_code : STILL_ACTIVE; }
    void end(DWORD exit_code) {
        m_exit_code = exit_code;
        m_ended = true;
    }

private:
    DWORD m_id;
    bool m_ended = false;
    DWORD m_exit_code = 0;
};

struct thread_start {
    std::shared_ptr<thread_object> object;  // outlives the handle if that is closed
    DWORD id;
    LPTHREAD_START_ROUTINE routine;
    LPVOID parameter;
};

inline void* run_thread(void* argument) {
    const std::unique_ptr<thread_start> start(static_cast<thread_start*>(argument));
    thread_id_slot() = start->id;
    const DWORD exit_code = start->routine(start->parameter);
    // Queue and windows go before the handle signals: a thread seen ended
    // takes no more messages.
    release_thread_user_objects(start->id);
    {
        std::lock_guard<std::mutex> guard(hub().lock);
        start->object->end(exit_code);
    }
    announce_change();
    return nullptr;
}

}  // namespace platform
}  // namespace internal
}  // namespace zel

namespace zel {
namespace win32 {

// The stack size is left to the system: on Windows it only sets the initial
// commit, never less than a usable stack. Creation flags are not supported.
inline HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE routine,
                           LPVOID parameter, DWORD flags, LPDWORD id) {
    using namespace zel::internal::platform;
    if (!routine) return fail(ERROR_INVALID_PARAMETER, HANDLE{nullptr});
    if (flags != 0) return fail(ERROR_NOT_SUPPORTED, HANDLE{nullptr});

    const DWORD thread_id = allocate_thread_id();
    auto object = std::make_shared<thread_object>(thread_id);
    auto start =
        std::make_unique<thread_start>(thread_start{object, thread_id, routine, parameter});
    const HANDLE handle = insert_handle(object);

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int error = pthread_create(&thread, &attributes, run_thread, start.get());
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        erase_handle(handle);
        return fail(ERROR_NOT_ENOUGH_MEMORY, HANDLE{nullptr});
    }
    start.release();  // now the thread's
    if (id) *id = thread_id;
    return handle;
}

inline BOOL GetExitCodeThread(HANDLE thread, LPDWORD exit_code) {
    using namespace zel::internal::platform;
    if (!exit_code) return fail(ERROR_INVALID_PARAMETER, FALSE);
    std::lock_guard<std::mutex> guard(hub().lock);
    const std::shared_ptr<thread_object> object = find_object<thread_object>(thread);
    if (!object) return fail(ERROR_INVALID_HANDLE, FALSE);
    *exit_code = object->exit_code();
    return TRUE;
}

inline void Sleep(DWORD ms) {
    if (ms == 0) {
        sched_yield();
    } else if (ms == INFINITE) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
}

}  // namespace win32
}  // namespace zel

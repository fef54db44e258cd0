// Debugger output. No debugger listens here, so the text goes nowhere unless
// a debug_output_capture is alive to record it (tests use one).
#pragma once

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "types.hpp"

namespace zel {
namespace internal {
namespace platform {

// Records every text passed to OutputDebugStringA, from any thread, while it
// lives.
class debug_output_capture {
public:
    debug_output_capture() {
        registry& r = instance();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.captures.push_back(this);
    }

    ~debug_output_capture() {
        registry& r = instance();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.captures.erase(std::find(r.captures.begin(), r.captures.end(), this));
    }

    debug_output_capture(const debug_output_capture&) = delete;
    debug_output_capture& operator=(const debug_output_capture&) = delete;

    // The texts recorded so far, oldest first.
    std::vector<std::string> texts() const {
        registry& r = instance();
        std::lock_guard<std::mutex> lock(r.mutex);
        return m_texts;
    }

    static void record(const char* text) {
        registry& r = instance();
        std::lock_guard<std::mutex> lock(r.mutex);
        for (debug_output_capture* capture : r.captures) {
            capture->m_texts.emplace_back(text);
        }
    }

private:
    struct registry {
        std::mutex mutex;
        std::vector<debug_output_capture*> captures;
    };

    // The registry as its fork handlers reach it: they are registered while
    // it is made, and must not wait on the guard of that making.
    static std::atomic<registry*>& made() {
        static std::atomic<registry*> r{nullptr};
        return r;
    }

    // Never destroyed: threads may still write debug output during static
    // destruction at exit. Its lock is held across fork, so that the child
    // does not find it taken by a thread that is not there.
    static registry& instance() {
        static registry* r = [] {
            registry* made_now = new registry;
            made().store(made_now);
            pthread_atfork([] { made().load()->mutex.lock(); },
                           [] { made().load()->mutex.unlock(); },
                           [] { made().load()->mutex.unlock(); });
            return made_now;
        }();
        return *r;
    }

    std::vector<std::string> m_texts;
};

}  // namespace platform
}  // namespace internal
}  // namespace zel

namespace zel {
namespace win32 {

inline void OutputDebugStringA(LPCSTR text) noexcept {
    if (text == nullptr) {
        return;
    }
    try {
        zel::internal::platform::debug_output_capture::record(text);
    } catch (...) {
        // Out of memory: like a text no debugger picked up, it is lost.
    }
}

}  // namespace win32
}  // namespace zel

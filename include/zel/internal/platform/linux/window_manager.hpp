// Window classes, windows and registered message names. Windows are never
// shown: they exist to own a procedure, which the messages sent to them
// reach, and to receive posted messages in their thread's queue.
#pragma once

#include "kernel_objects.hpp"
#include "last_error.hpp"
#include "thread_identity.hpp"
#include "types.hpp"
#include "user_objects.hpp"

#include <dlfcn.h>
#include <sys/auxv.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace zel {
namespace internal {
namespace platform {

struct window_class {
    ATOM atom;
    WNDPROC procedure;
};

struct class_table {
    std::map<std::string, window_class> by_name;  // lower-case names
    ATOM next_atom = first_class_atom;
    static constexpr ATOM first_class_atom = 0xC000;  // where Windows puts class atoms
};

// Guarded by hub().lock.
inline class_table& classes() {
    static class_table* table = new class_table;
    return *table;
}

// Class and message names compare without regard to case, as on Windows.
inline std::string name_key(LPCSTR name) {
    std::string key(name);
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return key;
}

// The names of registered messages.
struct message_names {
    std::map<std::string, UINT> by_name;
    UINT next = 0xC000;  // where Windows puts them
};

// Guarded by hub().lock.
inline message_names& registered_messages() {
    static message_names* names = new message_names;
    return *names;
}

// MAKEINTATOM: a "name" below 0x10000 is an atom, not a pointer.
inline bool is_atom(LPCSTR name) {
    return reinterpret_cast<std::uintptr_t>(name) < 0x10000;
}

// Under hub().lock.
inline std::map<std::string, window_class>::iterator find_class(LPCSTR name) {
    class_table& table = classes();
    if (!is_atom(name)) return table.by_name.find(name_key(name));
    const ATOM atom = static_cast<ATOM>(reinterpret_cast<std::uintptr_t>(name));
    auto entry = table.by_name.begin();
    while (entry != table.by_name.end() && (atom == 0 || entry->second.atom != atom)) ++entry;
    return entry;
}

// 0 when all atoms are taken. Under hub().lock.
inline ATOM allocate_class_atom() {
    class_table& table = classes();
    for (unsigned tries = 0; tries <= 0xFFFFu - class_table::first_class_atom; ++tries) {
        const ATOM atom = table.next_atom;
        table.next_atom = atom == 0xFFFF ? class_table::first_class_atom : ATOM(atom + 1);
        bool taken = false;
        for (const auto& entry : table.by_name) taken = taken || entry.second.atom == atom;
        if (!taken) return atom;
    }
    return 0;
}

// The windows that `hwnd` owns (children = false) or parents. Under hub().lock.
inline std::vector<HWND> dependent_windows(HWND hwnd, bool children) {
    std::vector<HWND> found;
    for (const auto& window : users().windows) {
        if (window.second.parent == hwnd && window.second.child == children) {
            found.push_back(window.first);
        }
    }
    return found;
}

}  // namespace platform
}  // namespace internal
}  // namespace zel

namespace zel {
namespace win32 {

// The program's image, as Windows gives the executable's base address.
inline HMODULE GetModuleHandleA(LPCSTR name) {
    using namespace zel::internal::platform;
    if (name) return fail(ERROR_MOD_NOT_FOUND, HMODULE{nullptr});
    static const std::uintptr_t image = getauxval(AT_PHDR) & ~std::uintptr_t{0xFFF};
    return reinterpret_cast<HMODULE>(image ? image : 0x400000);
}

// The module that holds an address (the only way zel asks), as its load
// address. Pinning keeps a shared object loaded until the process ends, as
// on Windows: dlclose will not unload it any more.
inline BOOL GetModuleHandleExA(DWORD flags, LPCSTR name, HMODULE* module) {
    using namespace zel::internal::platform;
    if (!module) return fail(ERROR_INVALID_PARAMETER, FALSE);
    *module = nullptr;
    if (!(flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS)) return fail(ERROR_NOT_SUPPORTED, FALSE);
    Dl_info info;
    if (!dladdr(name, &info) || !info.dli_fbase) return fail(ERROR_MOD_NOT_FOUND, FALSE);
    if (flags & GET_MODULE_HANDLE_EX_FLAG_PIN) {
        // The main program cannot be unloaded anyway; it may not be found by name.
        if (void* self = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE)) {
            dlclose(self);
        }
    }
    *module = static_cast<HMODULE>(info.dli_fbase);
    return TRUE;
}

// Classes are process-wide and known by name alone, whatever the instance.
inline ATOM RegisterClassA(const WNDCLASSA* wc) {
    using namespace zel::internal::platform;
    if (!wc || !wc->lpszClassName || is_atom(wc->lpszClassName)) {
        return fail(ERROR_INVALID_PARAMETER, ATOM{0});
    }
    std::lock_guard<std::mutex> guard(hub().lock);
    own_queue();
    class_table& table = classes();
    std::string key = name_key(wc->lpszClassName);
    if (table.by_name.count(key)) return fail(ERROR_CLASS_ALREADY_EXISTS, ATOM{0});
    const ATOM atom = allocate_class_atom();
    if (!atom) return fail(ERROR_NOT_ENOUGH_MEMORY, ATOM{0});
    table.by_name.emplace(std::move(key), window_class{atom, wc->lpfnWndProc});
    return atom;
}

inline BOOL UnregisterClassA(LPCSTR name, HINSTANCE) {
    using namespace zel::internal::platform;
    if (!name) return fail(ERROR_CLASS_DOES_NOT_EXIST, FALSE);
    std::lock_guard<std::mutex> guard(hub().lock);
    const auto entry = find_class(name);
    if (entry == classes().by_name.end()) return fail(ERROR_CLASS_DOES_NOT_EXIST, FALSE);
    for (const auto& window : users().windows) {
        if (window.second.class_atom == entry->second.atom) {
            return fail(ERROR_CLASS_HAS_WINDOWS, FALSE);
        }
    }
    classes().by_name.erase(entry);
    return TRUE;
}

// The window belongs to the calling thread. Without WS_CHILD it is top-level
// (`parent` is then its owner). No creation messages are sent.
inline HWND CreateWindowExA(DWORD, LPCSTR class_name, LPCSTR, DWORD style, int, int, int, int,
                            HWND parent, HMENU, HINSTANCE, LPVOID) {
    using namespace zel::internal::platform;
    const bool child = (style & WS_CHILD) != 0;
    if (child && !parent) return fail(ERROR_TLW_WITH_WSCHILD, HWND{nullptr});
    HWND hwnd;
    {
        std::lock_guard<std::mutex> guard(hub().lock);
        const auto entry = find_class(class_name);
        if (entry == classes().by_name.end()) {
            return fail(ERROR_CANNOT_FIND_WND_CLASS, HWND{nullptr});
        }
        if (parent && !find_window(parent)) return fail(ERROR_INVALID_WINDOW_HANDLE, HWND{nullptr});
        own_queue();
        user_state& state = users();
        state.last_window += 2;
        hwnd = reinterpret_cast<HWND>(state.last_window);
        state.windows.emplace(hwnd, window_record{current_thread_id(), entry->second.procedure,
                                                  parent, child, entry->second.atom, false});
    }
    if (!child) update_time_change_watcher();
    return hwnd;
}

// Only the owning thread may destroy a window. As on Windows, its owned
// windows go first, then it gets WM_DESTROY, then its children go.
inline BOOL DestroyWindow(HWND hwnd) {
    using namespace zel::internal::platform;
    WNDPROC procedure;
    std::vector<HWND> owned;
    {
        std::lock_guard<std::mutex> guard(hub().lock);
        window_record* window = find_window(hwnd);
        if (!window) return fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
        if (window->thread != current_thread_id()) return fail(ERROR_ACCESS_DENIED, FALSE);
        if (window->destroying) return TRUE;  // called again while being destroyed
        window->destroying = true;
        procedure = window->procedure;
        owned = dependent_windows(hwnd, false);
    }
    // Outside the lock: procedures may post, wait or destroy windows.
    for (HWND w : owned) DestroyWindow(w);
    if (procedure) procedure(hwnd, WM_DESTROY, 0, 0);
    std::vector<HWND> children;
    {
        std::lock_guard<std::mutex> guard(hub().lock);
        children = dependent_windows(hwnd, true);
    }
    for (HWND w : children) DestroyWindow(w);

    // Messages still sent to it will never run: their senders are let go.
    bool top_level;
    {
        std::lock_guard<std::mutex> guard(hub().lock);
        top_level = !find_window(hwnd)->child;
        users().windows.erase(hwnd);
        fail_sent_messages(own_queue().sent, hwnd);
    }
    announce_change();
    if (top_level) update_time_change_watcher();
    return TRUE;
}

// The same name gives the same message everywhere in the process: one of
// 0xC000 to 0xFFFF, which broadcasts reach. 0 when they are all taken.
inline UINT RegisterWindowMessageA(LPCSTR name) {
    using namespace zel::internal::platform;
    if (!name || !*name) return fail(ERROR_INVALID_PARAMETER, UINT{0});
    std::string key = name_key(name);
    std::lock_guard<std::mutex> guard(hub().lock);
    message_names& names = registered_messages();
    const auto found = names.by_name.find(key);
    if (found != names.by_name.end()) return found->second;
    if (names.next > 0xFFFF) return fail(ERROR_NOT_ENOUGH_MEMORY, UINT{0});
    names.by_name.emplace(std::move(key), names.next);
    return names.next++;
}

inline LRESULT DefWindowProcA(HWND, UINT, WPARAM, LPARAM) {
    return 0;
}

inline BOOL IsWindow(HWND hwnd) {
    using namespace zel::internal::platform;
    std::lock_guard<std::mutex> guard(hub().lock);
    return find_window(hwnd) ? TRUE : FALSE;
}

}  // namespace win32
}  // namespace zel

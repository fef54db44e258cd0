// A DLL that starts the time provider while Windows loads it: its static
// initialisers run inside LoadLibrary, under the loader lock, where a new
// thread cannot start until they return. Built with ZEL_TEST_PER_HOST, it
// asks for settings::per_host first.
#include <exception>
#include <string>

#include <zel/time_provider.hpp>

#define ZEL_DLL_EXPORT extern "C" __declspec(dllexport)

namespace {

// What the start threw, if it did: an exception must not leave an initialiser.
std::string start_failure;

struct provider_start {
    provider_start() {
        try {
#if defined(ZEL_TEST_PER_HOST)
            zel::settings shared;
            shared.per_host = true;
            zel::time_provider::configure(shared);
#endif
            zel::time_provider::instance();
        } catch (const std::exception& e) {
            start_failure = e.what();
            if (start_failure.empty()) start_failure = "an exception without a message";
        }
    }
} const started_at_load;

}  // namespace

// Null when the provider started.
ZEL_DLL_EXPORT const char* zel_dll_start_failure() {
    return start_failure.empty() ? nullptr : start_failure.c_str();
}

ZEL_DLL_EXPORT zel::cb_id_type zel_dll_add_sync_callback(zel::sync_callback_type cb, void* pv) {
    return zel::time_provider::instance().get_statistics().add_sync_callback(cb, pv);
}

ZEL_DLL_EXPORT bool zel_dll_remove_sync_callback(zel::cb_id_type id) {
    return zel::time_provider::instance().get_statistics().remove_sync_callback(id);
}

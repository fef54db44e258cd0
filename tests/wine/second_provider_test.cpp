// Three providers in one process: this program's and those of two DLLs that
// link zel statically (two copies of one DLL under two names). The second
// says so once; CTest reads the output.
#include <windows.h>

#include <cstdio>

#include <zel/time_provider.hpp>

namespace {

using start_failure_function = const char* (*)();

bool load_and_start(const char* name) {
    const HMODULE module = LoadLibraryA(name);
    if (!module) {
        std::printf("FAILED: %s did not load (%lu)\n", name, GetLastError());
        return false;
    }
    // Through void(*)(), the one cast between function types GCC accepts.
    const auto failure = reinterpret_cast<start_failure_function>(
        reinterpret_cast<void (*)()>(GetProcAddress(module, "zel_dll_start_failure")));
    if (!failure || failure()) {
        std::printf("FAILED: the provider of %s did not start: %s\n", name,
                    failure ? failure() : "no zel_dll_start_failure");
        return false;
    }
    return true;
}

}  // namespace

int main() {
    FILETIME ft;
    if (!zel::time_provider::instance().get_file_time(&ft)) {
        std::printf("FAILED: no time from this program's provider\n");
        return 1;
    }
    if (!load_and_start("zel_provider_dll.dll") || !load_and_start("zel_provider_dll_copy.dll")) {
        return 1;
    }
    std::fflush(stderr);
    std::printf("three providers started\n");
    return 0;
}

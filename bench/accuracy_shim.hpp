// zel_accuracy --slew: the slew shim found in this process, or the harness
// run again with it preloaded, and the schedule it runs.
#pragma once

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "accuracy_clocks.hpp"
#include "accuracy_options.hpp"
#include "beside_executable.hpp"
#include "slew_schedule.h"

namespace accuracy {

// The shim's own functions, found in this process when it is preloaded.
struct slew_shim {
    long long (*start_ns)() = nullptr;
    int (*phases)() = nullptr;
    long long (*offset_ns)() = nullptr;
    std::string path;
};

template <class F>
inline bool find_function(const char* name, F& f) {
    void* found = dlsym(RTLD_DEFAULT, name);
    if (found) std::memcpy(&f, &found, sizeof f);
    return found != nullptr;
}

inline bool find_loaded_shim(slew_shim& shim) {
    if (!find_function("zel_slew_shim_start_ns", shim.start_ns) ||
        !find_function("zel_slew_shim_phases", shim.phases) ||
        !find_function("zel_slew_shim_offset_ns", shim.offset_ns)) {
        return false;
    }
    Dl_info info;
    void* start = nullptr;
    std::memcpy(&start, &shim.start_ns, sizeof start);
    if (dladdr(start, &info) && info.dli_fname) shim.path = info.dli_fname;
    return true;
}

// The shim the build puts beside the harness; empty where it builds none.
inline std::string shim_beside_executable() {
#if defined(ZEL_SLEW_SHIM_NAME)
    return path_beside_executable(ZEL_SLEW_SHIM_NAME);
#else
    return {};
#endif
}

// Runs the harness again, from the start, with the shim preloaded and the
// schedule in its environment; returns only when that cannot be done. The
// schedule starts now: the provider's construction falls in its first phase.
inline int run_under_shim(const options& opt, char** argv) {
    const std::string wanted = opt.shim.empty() ? shim_beside_executable() : opt.shim;
    char resolved[PATH_MAX];
    if (wanted.empty() || !realpath(wanted.c_str(), resolved)) {
        std::fprintf(stderr, "%s: --slew: no shim at \"%s\" (give one with --shim PATH)\n", argv[0],
                     wanted.c_str());
        return 2;
    }
    const std::string shim = resolved;
    // LD_PRELOAD splits its list at both.
    if (shim.find_first_of(": ") != std::string::npos) {
        std::fprintf(stderr, "%s: --slew: LD_PRELOAD cannot name \"%s\"\n", argv[0], shim.c_str());
        return 2;
    }
    std::string preload = shim;
    const char* others = std::getenv("LD_PRELOAD");
    if (others && *others) preload += std::string(":") + others;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    setenv("ZEL_SLEW_SCHEDULE", opt.slew_schedule.c_str(), 1);
    setenv("ZEL_SLEW_START_NS", std::to_string(raw_ns()).c_str(), 1);
    setenv("ZEL_SLEW_UNDER_SHIM", "1", 1);
    std::fflush(nullptr);
    execv("/proc/self/exe", argv);
    std::fprintf(stderr, "%s: --slew: cannot run again under the shim: %s\n", argv[0],
                 std::strerror(errno));
    return 2;
}

// The schedule as the shim has it: from the same variable, with the same
// default and the same parser.
inline bool shim_schedule(const slew_shim& shim, zel_slew_schedule& schedule, std::string& text) {
    const char* from_environment = std::getenv("ZEL_SLEW_SCHEDULE");
    text = from_environment ? from_environment : ZEL_SLEW_DEFAULT_SCHEDULE;
    return zel_slew_parse(text.c_str(), &schedule) && schedule.phases == shim.phases();
}

}  // namespace accuracy

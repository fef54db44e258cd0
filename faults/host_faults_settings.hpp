// Each run's settings, a page of its own, and the file under /dev/shm that
// the page's name is.
#pragma once

#include <unistd.h>

#include <string>

#include <zel/internal/host/page.hpp>
#include <zel/internal/platform/host.hpp>
#include <zel/settings.hpp>

namespace host_faults {

inline zel::settings named_settings(const std::string& name) {
    return name == "precise" ? zel::settings::precise() : zel::settings();
}

inline zel::settings run_settings(const std::string& name, int tag, bool per_host) {
    zel::settings s = named_settings(name);
    s.per_host = per_host;
    s.sync_priority = tag;
    return s;
}

inline int new_tag() {
    static int runs = 0;
    return 1000 + static_cast<int>(getpid() % 100000) * 100 + ++runs;
}

// The file under /dev/shm that the page's name is.
inline std::string page_path(const std::string& settings_name, int tag) {
    const zel::settings s = run_settings(settings_name, tag, true);
    return "/dev/shm" + zel::internal::native::host_page_name(zel::internal::settings_digest(s));
}

}  // namespace host_faults

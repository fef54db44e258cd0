// The other process of zel_host_page_wine_test: publishes into the page
// named on its command line, says so through the event named after it, and
// waits until it is ended.
#include <zel/internal/host/host_link.hpp>

#include <cstdio>
#include <memory>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    // Tick edges: the wine tests' system clock has them, and its precise time
    // moves with them too.
    zel::settings s;
    s.per_host = true;
    const char* why = "";
    zel::internal::calibration_route route;
    std::unique_ptr<zel::internal::host_link> link =
        zel::internal::host_link::open(s, argv[1], route, &why);
    if (!link || link->role() != zel::internal::host_role::publisher) {
        std::fprintf(stderr, "not the publisher: %s\n", why);
        return 3;
    }
    const HANDLE ready = CreateEventA(NULL, TRUE, FALSE, (std::string(argv[1]) + "-ready").c_str());
    SetEvent(ready);
    Sleep(INFINITE);
    return 0;
}

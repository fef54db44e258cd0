// A file the build puts beside the running program (the slew shim, a
// harness's helper), by the program's own path: empty where that cannot
// be read.
#pragma once

#include <limits.h>
#include <unistd.h>

#include <string>

inline std::string path_beside_executable(const char* name) {
    char self[PATH_MAX];
    const ssize_t got = readlink("/proc/self/exe", self, sizeof self - 1);
    if (got <= 0) return {};
    self[got] = 0;
    std::string path = self;
    return path.erase(path.find_last_of('/') + 1) + name;
}

// zel_campaign's command line: the mode and its options.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <string>

namespace campaign {

struct options {
    std::string mode;
    double seconds = 20.0;
    int readers = 8;
    int busy = 4;
    std::string settings = "precise";
    double slew_ppm = 0.0;
    double slew_period = 1.0;
    double stop_at = 0.0;
    double stop_for = 0.0;
    int runs = 10;
    int forks = 100;
    int guard_ms = 2000;
    int nice = 19;
    int callback_ms = 300;
    std::string on = "monitor";
    double step_at = 10.0;
    double step_ms = 10.0;
    std::string sizes_us = "-10000,-1000,-100,100,500,1000,2000,10000,100000";
    double gap = 3.0;
    long long max_bracket_ns = 120;
};

inline bool parse(int argc, char** argv, options& opt) {
    if (argc < 2) return false;
    opt.mode = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return false;
        const char* value = argv[++i];
        if (arg == "--seconds") {
            opt.seconds = std::atof(value);
        } else if (arg == "--readers") {
            opt.readers = std::min(64, std::max(1, std::atoi(value)));
        } else if (arg == "--busy") {
            opt.busy = std::max(0, std::atoi(value));
        } else if (arg == "--settings") {
            opt.settings = value;
        } else if (arg == "--slew-ppm") {
            opt.slew_ppm = std::atof(value);
        } else if (arg == "--slew-period") {
            opt.slew_period = std::atof(value);
        } else if (arg == "--stop-at") {
            opt.stop_at = std::atof(value);
        } else if (arg == "--stop-for") {
            opt.stop_for = std::atof(value);
        } else if (arg == "--runs") {
            opt.runs = std::max(1, std::atoi(value));
        } else if (arg == "--forks") {
            opt.forks = std::max(1, std::atoi(value));
        } else if (arg == "--guard-ms") {
            opt.guard_ms = std::max(1, std::atoi(value));
        } else if (arg == "--nice") {
            opt.nice = std::atoi(value);
        } else if (arg == "--callback-ms") {
            opt.callback_ms = std::max(0, std::atoi(value));
        } else if (arg == "--on") {
            opt.on = value;
        } else if (arg == "--step-at") {
            opt.step_at = std::atof(value);
        } else if (arg == "--step-ms") {
            opt.step_ms = std::atof(value);
        } else if (arg == "--sizes-us") {
            opt.sizes_us = value;
        } else if (arg == "--gap") {
            opt.gap = std::max(0.5, std::atof(value));
        } else if (arg == "--max-bracket-ns") {
            opt.max_bracket_ns = std::max(1LL, std::atoll(value));
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace campaign

// The machine's load (the one-minute average), printed beside a probe's figures: they follow it.
#pragma once

#include <cstdio>

namespace zirv::bench {

inline double load_average() {
    double l = 0;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &l) != 1) l = 0;
        std::fclose(f);
    }
    return l;
}

}  // namespace zirv::bench

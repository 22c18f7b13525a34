// A speech engine that answers at once: notes the moment it started (CLOCK_MONOTONIC, the clock
// of std::chrono::steady_clock) in the file "started" of its working folder, prints one line of
// transcript and exits.
#include <cstdio>
#include <ctime>

int main() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (FILE* f = std::fopen("started", "w")) {
        std::fprintf(f, "%lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
        std::fclose(f);
    }
    std::puts("今日は良い天気です");
    return 0;
}

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/console_capture.h"
#include "util/console.h"

namespace zirv {
namespace {

// Lines written from many threads at once arrive whole: none is cut or mixed with another.
TEST(Console, LinesFromManyThreadsNeverInterleave) {
    constexpr int kThreads = 8, kLines = 300;
    for (int fd : {1, 2}) {
        test::ConsoleCapture capture(fd);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([t, fd] {
                // Long enough that a split write would show.
                std::string body(200, static_cast<char>('a' + t));
                for (int i = 0; i < kLines; ++i) {
                    std::string line = "[t" + std::to_string(t) + "] " + std::to_string(i) + " " + body;
                    fd == 1 ? out_line(line) : err_line(line);
                }
            });
        for (auto& th : threads) th.join();
        std::istringstream in(capture.text());
        std::map<int, int> next;  // per thread: the number its next line must carry
        std::string line;
        int count = 0;
        while (std::getline(in, line)) {
            ++count;
            ASSERT_EQ(line.rfind("[t", 0), 0u) << line;
            int t = line[2] - '0';
            std::string expected = "[t" + std::to_string(t) + "] " + std::to_string(next[t]++) + " " +
                                   std::string(200, static_cast<char>('a' + t));
            ASSERT_EQ(line, expected);
        }
        EXPECT_EQ(count, kThreads * kLines) << "fd " << fd;
    }
}

}  // namespace
}  // namespace zirv

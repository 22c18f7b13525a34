// Runs a program to its end and collects what it writes: the engine's process plumbing.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "util/result.h"

namespace zirv {

struct ProcessOutput {
    int exit_code = 0;  // the exit status; 128 + the signal number when a signal ended it
    std::string out;    // standard output, as bytes
    std::string err;    // standard error, as bytes
};

// Starts `program` (made absolute first) with each of `args` as one argument, from an argument
// vector with no shell in between, in the folder `cwd`, with standard input from /dev/null and
// the environment inherited, `nice_increment` nicer than the calling thread. Only descriptors 0 to
// 2 reach the child, so overlapping runs never hold each other's pipes. Both pipes are drained
// together until they close, then the process is waited for without a time limit. The child never
// outlives the program: it is sent SIGKILL when the program ends, however it ends (the calling
// thread is its parent for that purpose, and stays in this call until the child is collected).
// The error is the system's message: the start failed (a missing program included), or reading
// the pipes or waiting failed.
Result<ProcessOutput> run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                  const std::filesystem::path& cwd, int nice_increment);

// At the program's end: every process that run_process started and that has not ended gets
// SIGTERM, and so does any it starts from now on, so that no engine run outlives the program.
void end_started_processes();

}  // namespace zirv

// While the engine runs, the program's own threads and those of its child processes (the web
// views) give way to it: they are switched to the batch scheduling class, in which a thread that
// wakes up does not preempt a running one. The engine's threads meet at barriers, so every
// preemption of one stalls the others; the program's drawing and sound threads, which wake many
// times a second, then wait for a free core or the end of a time slice instead. Unlike a higher
// nice value, the switch back needs no privilege.
#pragma once

#include <sys/types.h>

#include <vector>

namespace zirv {

class GiveWayToEngine {
public:
    // Switches every ordinary thread of this process but the calling one, and of its child
    // processes, to batch scheduling; the calling thread becomes ordinary (the engine it starts
    // inherits its class).
    GiveWayToEngine();
    // Every batch thread of this process and its children becomes ordinary again, also those
    // started meanwhile by a thread that was giving way.
    ~GiveWayToEngine();
    GiveWayToEngine(const GiveWayToEngine&) = delete;
    GiveWayToEngine& operator=(const GiveWayToEngine&) = delete;

    // How many threads were switched.
    std::size_t switched() const { return switched_; }

private:
    std::size_t switched_ = 0;
};

// The threads of this process and of its child processes.
std::vector<pid_t> own_and_child_threads();

}  // namespace zirv

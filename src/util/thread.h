// Named detached threads.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace zirv {

// Starts a detached thread running `body`. The OS-level name (seen in ps/top/gdb) is `name` cut
// to 15 bytes at a character boundary; the full name stays available to the thread through
// current_thread_name() and in the failure line below.
//
// An exception escaping `body` ends that thread only: one line goes to standard error naming the
// thread and the failure ("[thread] {name} が異常終了しました: {what}"). Any PoisonMutex guard the
// body held while the exception passed is poisoned on the way out (util/sync.h), which is how
// "a thread failed while holding the lock" happens in this program.
//
// Returns false when the thread could not be created (nothing runs then), after one line on
// standard error: "[thread] {name} を開始できません: {the system's error}".
bool spawn_named(std::string name, std::function<void()> body);

// The same, silent: when the system refuses the thread, the error is the system's own text
// ("Resource temporarily unavailable") and nothing is written, so that the caller reports the
// failure in its own words, or not at all.
//
// Test builds (ZIRV_TEST_HOOKS) refuse the names listed, comma-separated, in the environment
// variable ZIRV_TEST_REFUSE_THREADS with the text of the system's thread limit, so that the
// program's answers to a refused thread can be checked end to end.
Status try_spawn_named(std::string name, std::function<void()> body);

// The logical name given to spawn_named for the calling thread; "main" on the process's first
// thread, "" on threads not started through spawn_named.
std::string_view current_thread_name();

}  // namespace zirv

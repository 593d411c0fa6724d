// Detached threads with a name and a stack size of their own.
#pragma once

#include <cstddef>
#include <functional>

#include "base/result.h"

namespace lunaro {

// Starts a detached thread named `name` (at most 15 bytes on Linux) with `stack_bytes` of stack
// running `body`. Anything thrown by `body` is caught and written to standard error, so the
// thread never takes the process down. Fails when the thread cannot be created.
Status spawn_detached_thread(const char* name, size_t stack_bytes, std::function<void()> body);

// Writes "Lunaro: {message}" to standard error and ends the process.
[[noreturn]] void fatal_error(const char* message);

}  // namespace lunaro

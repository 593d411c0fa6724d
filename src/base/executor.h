// The async runtime: an elastic pool of threads for blocking work.
#pragma once

#include <functional>

namespace lunaro {

// Runs `job` on a pool thread. The pool grows on demand (up to a high cap), because some jobs block
// for minutes; a job must never block waiting for another pool job. Exceptions escaping `job` are
// caught and written to standard error; callers that must answer exactly once catch themselves.
void spawn_blocking(std::function<void()> job);

}  // namespace lunaro

// The paths the user picked in the host's own open and save dialogs during this run. Commands
// that read or write files for the user (saving an attachment, attaching files to a mail) accept
// only these, so that a call which did not come from the user's choice cannot touch other files.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

namespace lunaro {

class PickedPaths {
public:
    // Any thread.
    void remember(std::string path);
    bool picked(std::string_view path) const;

private:
    mutable std::mutex m_;
    std::unordered_set<std::string> paths_;
};

}  // namespace lunaro

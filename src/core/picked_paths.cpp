#include "core/picked_paths.h"

namespace lunaro {

void PickedPaths::remember(std::string path) {
    if (path.empty()) return;
    std::lock_guard<std::mutex> l(m_);
    paths_.insert(std::move(path));
}

bool PickedPaths::picked(std::string_view path) const {
    std::lock_guard<std::mutex> l(m_);
    // Compared exactly as the dialog answered: another spelling of the same file is another path.
    return paths_.count(std::string(path)) != 0;
}

}  // namespace lunaro

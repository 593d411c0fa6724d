// The paths the user picked in the host's own open and save dialogs during this run. Commands
// that read or write files for the user (attaching files to a mail, measuring them, saving an
// attachment or a report) accept only these, so that a call which did not come from the user's
// choice cannot touch other files. A file picked to read is not thereby one that may be
// written, nor the other way round.
#pragma once

#include <sys/types.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error_model.h"

namespace lunaro {

enum class PickKind {
    Read,   // answered by the open dialog
    Write,  // answered by the save dialog
};

// A file picked to read, opened: `fd` is open (read-only, close-on-exec) when it is the file
// picked; otherwise -1 and either `not_picked` (no dialog answered the path, or what it names
// now is not the file picked then) or `error` (the errno of a failed open).
struct OpenedPick {
    int fd = -1;
    bool not_picked = false;
    int error = 0;
};

class PickedPaths {
public:
    // Any thread. Only absolute paths count. A file to read is remembered with the identity
    // (device and inode) of the file it names now, so that a link or another file put in its
    // place later is not taken for it; to write, whether a symbolic link stood there.
    void remember(PickKind kind, std::string path);
    // The path exactly as the dialog answered it for that kind of use; to write, with no
    // symbolic link at its end that was not there when it was picked.
    bool picked(PickKind kind, std::string_view path) const;
    // Opens a path picked to read, never blocking on a FIFO.
    OpenedPick open_picked(std::string_view path) const;
    // Whether writing may follow a link at the path's end: only when the user picked that link.
    bool write_may_follow_link(std::string_view path) const;

private:
    struct Identity {
        bool exists = false;
        bool link = false;
        dev_t dev = 0;
        ino_t ino = 0;
    };
    std::optional<Identity> find(PickKind kind, std::string_view path) const;

    mutable std::mutex m_;
    std::map<std::string, Identity, std::less<>> read_;
    std::map<std::string, Identity, std::less<>> write_;
};

// The refusal of a path no dialog of this run answered for the use, or no longer the one it
// answered: local, with advice to choose again (not the advice of a failing disk).
CommandError unpicked_path_error(PickKind kind, std::string_view path);

}  // namespace lunaro

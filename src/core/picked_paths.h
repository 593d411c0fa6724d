// The paths the user picked in the host's own open and save dialogs during this run. Commands
// that read or write files for the user (attaching files to a mail, measuring them, saving an
// attachment or a report) accept only these, so that a call which did not come from the user's
// choice cannot touch other files. A file picked to read is not thereby one that may be
// written, nor the other way round.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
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

// What a save keeps of a file it replaces. Either way the new content goes to a fresh file beside
// it, renamed over it once whole: a save that fails (a full disk) leaves the old file as it was.
enum class SaveWay {
    KeepMode,  // the new file gets the old one's permissions (and, where allowed, its owner)
    NewMode,   // the new file gets the mode of any new file (the umask's)
};

// What became of a save to a picked destination: refused as `not_picked` (as `picked` would
// answer, or its folder is no longer the one picked), refused as `not_regular` (a folder, a
// device or a FIFO stands at the name), or `written` (the failure of opening, writing or renaming).
struct SaveOutcome {
    bool not_picked = false;
    bool not_regular = false;
    Status written;
};

class PickedPaths {
public:
    // Any thread. Only absolute paths count. A file to read is remembered with the identity
    // (device and inode) of the file it names now, so that a link or another file put in its
    // place later is not taken for it; to write, whether a symbolic link stood there, and the
    // identity of the folder it lies in.
    void remember(PickKind kind, std::string path);
    // The path exactly as the dialog answered it for that kind of use; to write, in the folder
    // it named then and with no symbolic link at its end that was not there when it was picked.
    bool picked(PickKind kind, std::string_view path) const;
    // Opens a path picked to read, never blocking on a FIFO.
    OpenedPick open_picked(std::string_view path) const;
    // Saves to a path picked to write: `write` fills the descriptor it is given. Everything goes
    // through a descriptor of the folder picked, checked against it, so that a folder swapped
    // for a link after the pick is never followed; nothing but a regular file or a new name is
    // written, and nothing blocks on what stands there. Through a link the user picked, the file
    // it led to when picked is written, in the folder it lay in then; the link stays.
    SaveOutcome save(std::string_view path, SaveWay way, const std::function<Status(int fd)>& write) const;

private:
    struct Identity {
        bool exists = false;
        bool link = false;
        dev_t dev = 0;
        ino_t ino = 0;
        // The folder of a path picked to write.
        bool folder_exists = false;
        dev_t folder_dev = 0;
        ino_t folder_ino = 0;
        // A link picked to write: where its chain of links ended when it was picked, the real
        // folder (with its identity) and the name in it.
        std::string target_folder, target_name;
        bool target_folder_exists = false;
        dev_t target_folder_dev = 0;
        ino_t target_folder_ino = 0;
    };
    // Where a save writes, opened and checked against the pick: `fd` (an O_PATH descriptor of the
    // folder picked, or of the folder a picked link led to) and the name in it, or -1 with
    // `not_picked` or `error`.
    struct SaveFolder {
        int fd = -1;
        bool not_picked = false;
        int error = 0;
        std::string name;
        Identity id;
    };
    std::optional<Identity> find(PickKind kind, std::string_view path) const;
    SaveFolder open_save_folder(std::string_view path) const;

    mutable std::mutex m_;
    std::map<std::string, Identity, std::less<>> read_;
    std::map<std::string, Identity, std::less<>> write_;
};

// The refusal of a path no dialog of this run answered for the use, or no longer the one it
// answered: local, with advice to choose again (not the advice of a failing disk).
CommandError unpicked_path_error(PickKind kind, std::string_view path);
// The refusal of a save to something other than a regular file: local, with advice to choose a
// file again.
CommandError not_a_file_save_error(std::string_view path);

}  // namespace lunaro

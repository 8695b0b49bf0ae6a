// The files a run makes beside its targets, from their creation until they are put in
// place or gone, and what an end of the process at any moment leaves of them.
//
// A run makes two: a temporary for the output and one for the log. Each goes through
// these stages, which `Temporary::stage` holds; every change checks the stage before it,
// and one out of order ends the program (std::abort), as git's tempfile.c does with BUG:
//
//   Created  Open for writing (openat O_TMPFILE where the system gives files without a
//            name and /proc/self/fd leads back to them; else openat O_CREAT|O_EXCL as
//            ".tarvelin-" and eight letters or digits, registered), then given what the
//            file it will replace has (fchown, fchmod, fsetxattr of its access list).
//   Flushed  Given that again (writing clears set-user-ID), then fdatasync.
//   Named    A file without a name gets one just before its rename: a hard link
//            (linkat of /proc/self/fd/N), registered.
//   Placed   renameat over its target, then close; out of the registry. Or
//   Removed  close, and unlinkat where it has a name; out of the registry.
//
// A registered file is one a fatal signal's handler removes (unlinkat) before the
// signal ends the process as it would have (on Windows, the console's Ctrl+C,
// Ctrl+Break and closing). The handlers are installed when the first file is
// registered. Only what cannot be caught (SIGKILL, a power cut) leaves files: those
// registered at that moment, so on Linux only in the instant of putting the two in
// place.
#pragma once

#include "platform.h"

#include <string>

// Which of the run's files a temporary is: each has its place in the registry.
enum class Role { Output, Log };

enum class Stage { None, Created, Flushed, Named, Placed, Removed };

struct Temporary {
    Role role = Role::Output;
    Stage stage = Stage::None;
    int fd = -1;
    // Its name in the target's folder, once it has one.
    std::string name;
};

// Creates the temporary for `target` (`text`: in the platform's text mode), carrying
// over what a file already at the target has. On failure a temporary made is left to
// removeTemporary.
bool createTemporary(const Place& target, bool text, Role role, Temporary& temp, int& error);
// The temporary is written: it takes again what the file at `target` has, and its data
// is written out to its disk (fdatasync), so that once it is in place a power cut cannot
// leave it empty or partial.
bool flushTemporary(const Place& target, Temporary& temp, int& error);
// Gives the flushed temporary a name where it has none (a hard link), registered.
bool nameTemporary(const Place& target, Temporary& temp, int& error);
// Renames the named temporary over its target, and closes it. On failure it is still
// there to remove.
bool placeTemporary(const Place& target, Temporary& temp, int& error);
// Closes a temporary not put in place and removes its name, if it has one. Where
// that fails the temporary is kept under its name, out of the registry.
bool removeTemporary(const Place& target, Temporary& temp, int& error);

// Blocks the fatal signals (sigprocmask; on Windows the console handler waits) from its
// making until its end, so that none lands while the files on disk and the registry
// disagree, or between the two renames. Blocks nest.
struct SignalBlock {
    SignalBlock();
    ~SignalBlock();
    SignalBlock(const SignalBlock&) = delete;
    SignalBlock& operator=(const SignalBlock&) = delete;
};

// Writing the output and the log to temporaries beside their targets, and putting them
// in place: the output, then the log. A run calls, in this order (the system calls on
// POSIX; Windows's are alike, with its share modes and delete-on-close in place of
// unnamed files):
//
//   openInput         stat, open, fstat. Nothing is made yet.
//   loadBlockSet      pread of the header and the index. A refused model leaves nothing.
//   aimFiles          for each target: openat of its folder (O_PATH), fstat, fstatat,
//                     readlinkat along its links, faccessat. A target that is the input,
//                     a folder, not a regular file, write-protected, or the other's, is
//                     refused: nothing is made yet.
//   startFile         for the output, then the log: createTemporary (temporaries.h). On
//                     failure, discard removes what was made.
//   writeBlockSet     pread of the blocks; write and pwrite to the output's temporary,
//                     write to the log's.
//   sourceReadAgain   pread of every span read, compared by checksum; then closeInput:
//                     close. A model that changed fails the run here; discard
//                     removes both temporaries.
//   finishWriting     for each: write of what is buffered, flushTemporary (fchmod,
//                     fdatasync). On failure, discard removes both.
//   putInPlace        with the fatal signals blocked (sigprocmask): nameTemporary (linkat)
//                     for both, renameat of the output, renameat of the log. Should the
//                     output's fail, the earlier pair stays; should the log's alone fail,
//                     the new output stands beside the earlier log (Left::EarlierLog).
//                     Then each folder renamed into: openat, fsync; one that fails is a
//                     note, the files are in place.
//   discard           for each: removeTemporary (close, unlinkat) of what is not in
//                     place; one that cannot be removed is a note naming it.
#pragma once

#include "sink.h"
#include "temporaries.h"

#include <string>
#include <vector>

// What a run could not do: the action that failed, on the file as the user named it,
// and the error; and apart from it, what the failure left that the user must be told
// of: the new output beside the earlier log, a temporary (under the name `leftName`),
// a folder whose renames are not on its disk. The words are the messages' concern.
enum class Action { Open, Read, Create, Write, Rename, Remove, Flush };
enum class Left { Nothing, EarlierLog, Temporary, UnflushedFolder };
struct Failure {
    Action action = Action::Open;
    std::string path;
    int error = 0;
    Left left = Left::Nothing;
    std::string leftName;
};

// A file being written to a temporary in the folder of the file it will replace.
// `path` names it in messages; `place` is where it lands, the end of the links `path`
// may lead through.
struct PendingFile {
    std::string path;
    Place place;
    Temporary temp;
    Sink sink;
};

// Finds where the output and the log land and refuses, before anything is created,
// a target that is the input, that a new file must not be put in place of, or that is
// the other's.
bool aimFiles(PendingFile& output, const std::string& outputPath, PendingFile& log,
              const std::string& logPath, const FileId& input, Failure& failure);
// Creates the file's temporary and opens its sink; `text` for the platform's text mode.
bool startFile(PendingFile& file, Role role, bool text, Failure& failure);
// Writes out what the sink holds and flushes the temporary, ready to be put in place.
bool finishWriting(PendingFile& file, Failure& failure);
// Puts the output in place and then the log, the fatal signals blocked (sigprocmask)
// across the two renames, then writes their folders out to disk. Should the log's rename alone
// fail, the model is converted beside the earlier log (Left::EarlierLog). A folder that could not
// be written out is noted.
bool putInPlace(PendingFile& output, PendingFile& log, Failure& failure,
                std::vector<Failure>& notes);
// Removes what is left of a file not put in place, and lets go of its folder; a
// temporary that cannot be removed is noted.
void discard(PendingFile& file, std::vector<Failure>& notes);

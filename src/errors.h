// The program's own error codes, each with its words, in one table: adding a code is
// one line. They are negative, so that they never meet an errno value or a Windows
// error code, which the same `int` carries.
#pragma once

#define PROGRAM_ERRORS(X)                                                                          \
    X(CHANGED_WHILE_READ, "the file changed or failed while it was being read")                    \
    X(NOT_REGULAR_FILE, "Not a regular file")                                                      \
    X(IS_THE_INPUT, "it is the input file")                                                        \
    X(IS_THE_OUTPUT, "it is the output file")                                                      \
    X(NO_MATCH, "no file matches it")                                                              \
    X(OUT_OF_MEMORY, "Cannot allocate memory")                                                     \
    X(NOTHING_WRITTEN, "No space left on device")                                                  \
    /* Given by every system for these, so that the code above can tell them apart. */             \
    X(NOT_FOUND, "No such file or directory")                                                      \
    X(ALREADY_EXISTS, "File exists")                                                               \
    X(IS_A_FOLDER, "Is a directory")                                                               \
    X(NO_UNNAMED_FILES, "Files without a name are not supported here")                             \
    /* Windows: a name the system keeps for a device, a link whose end it cannot say. */           \
    X(DEVICE_NAME, "Not a regular file: Windows keeps this name for a device")                     \
    X(LINK_UNRESOLVED, "the system cannot say where this link leads")                              \
    /* A folder removed while the program works in it (POSIX: no links left). */                   \
    X(FOLDER_GONE, "its folder has been deleted")

enum ProgramErrorIndex {
#define PROGRAM_ERROR_INDEX(name, words) name##_INDEX,
    PROGRAM_ERRORS(PROGRAM_ERROR_INDEX)
#undef PROGRAM_ERROR_INDEX
        PROGRAM_ERROR_COUNT
};

#define PROGRAM_ERROR_CODE(name, words) constexpr int name = -1 - name##_INDEX;
PROGRAM_ERRORS(PROGRAM_ERROR_CODE)
#undef PROGRAM_ERROR_CODE

// The words for one of the program's own codes, or nullptr for any other error.
inline const char* programErrorText(int error) {
    static const char* const words[] = {
#define PROGRAM_ERROR_WORDS(name, words) words,
        PROGRAM_ERRORS(PROGRAM_ERROR_WORDS)
#undef PROGRAM_ERROR_WORDS
    };
    return error < 0 && error >= -PROGRAM_ERROR_COUNT ? words[-1 - error] : nullptr;
}

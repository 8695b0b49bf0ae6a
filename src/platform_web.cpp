// The system under the page: the calls the conversion makes, answered by the page's
// worker. The dropped file is read in slices, and what the sinks write out goes to the
// worker a piece at a time, to become the downloads. Nothing else of platform.h is
// here: a page makes no files of its own.
#include "platform.h"

#include <emscripten.h>

#include <cstring>

namespace {

// What the worker answers for a file that is gone (for one that failed otherwise, -2),
// and for bytes it does not hold.
constexpr double READ_GONE = -1;
constexpr double NOT_AT_HAND = -3;

} // namespace

// clang-format off
// The bytes at `offset` that the worker holds from its last read, at most `size` of
// them: how many, or NOT_AT_HAND where it holds none.
EM_JS(double, readHeld, (double offset, void* dest, double size), {
    const bytes = Module["readHeld"](offset, size);
    if (typeof bytes === "number") {
        return bytes;
    }
    HEAPU8.set(bytes, dest);
    return bytes.length;
});
// Has the worker read the next slice of the file from `offset` on: the conversion waits
// for the read (Asyncify), and the worker's own tasks run meanwhile.
EM_ASYNC_JS(double, readAhead, (double offset), {
    return await Module["readAhead"](offset);
});
EM_JS(int, takePiece, (int fd, const void* data, double size), {
    return Module["takePiece"](fd, HEAPU8.subarray(data, data + size));
});
EM_JS(int, patchPiece, (int fd, double offset, const void* data, double size), {
    return Module["patchPiece"](fd, offset, HEAPU8.subarray(data, data + size));
});
// clang-format on

bool readInput(int, uint64_t offset, void* dest, size_t size, size_t& got, int& error) {
    double read = readHeld(double(offset), dest, double(size));
    if (read == NOT_AT_HAND) {
        read = readAhead(double(offset));
        if (read >= 0) {
            read = readHeld(double(offset), dest, double(size));
        }
    }
    if (read < 0) {
        error = read == READ_GONE ? NOT_FOUND : CHANGED_WHILE_READ;
        return false;
    }
    got = size_t(read);
    return true;
}

// The worker holds the pieces; it refuses one only where it has no memory left for it.
bool writeAll(int fd, const void* data, size_t size, int& error) {
    if (takePiece(fd, data, double(size)) != 0) {
        error = OUT_OF_MEMORY;
        return false;
    }
    return true;
}

// The worker keeps the output's first 16 MiB at hand, where the header is patched.
bool writeAt(int fd, uint64_t offset, const void* data, size_t size, int& error) {
    if (patchPiece(fd, double(offset), data, double(size)) != 0) {
        error = OUT_OF_MEMORY;
        return false;
    }
    return true;
}

std::string systemErrorText(int error) {
    return std::strerror(error);
}

// The platform on Windows: names in UTF-16, the system's words for its errors, the
// standard streams and the console (its code page, its control events that end a run,
// the pause).
#include "platform.h"
#include "platform_windows.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace {

// Encodes one code point as UTF-8 in one to four bytes, chosen by its range; for example 0xE9
// gives 0xC0|0x03 = 0xC3 and then 0x80|0x29 = 0xA9. Values above 0x10FFFF are not checked here.
void appendUtf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | c >> 6);
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | c >> 12);
        out += char(0x80 | (c >> 6 & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | c >> 18);
        out += char(0x80 | (c >> 12 & 0x3F));
        out += char(0x80 | (c >> 6 & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// What the console handler runs before the process ends.
std::atomic<void (*)()> fatalCleanup{nullptr};

// Held while the run's files and their registry change together: the console handler
// runs on a thread of its own, and waits for it.
std::atomic_flag busy = ATOMIC_FLAG_INIT;

// Windows's errors in words of their own, for those a run may meet.
const struct {
    // Compared with the caller's error after a cast to DWORD. Several codes share the same words,
    // and the first matching row is the one used.
    DWORD code;
    const char* words;
} WINDOWS_ERRORS[] = {
    {ERROR_ACCESS_DENIED, "Permission denied"},
    {ERROR_SHARING_VIOLATION, "The file is open in another program"},
    {ERROR_LOCK_VIOLATION, "Part of the file is locked by another program"},
    {ERROR_USER_MAPPED_FILE, "The file is mapped into memory by another program"},
    {ERROR_DELETE_PENDING, "The file is being deleted"},
    {ERROR_DISK_FULL, "No space left on device"},
    {ERROR_HANDLE_DISK_FULL, "No space left on device"},
    {ERROR_FILENAME_EXCED_RANGE, "File name too long"},
    {ERROR_INVALID_NAME, "The file name is not valid"},
    {ERROR_BAD_PATHNAME, "The path is not valid"},
    {ERROR_DIRECTORY, "The folder name is not valid"},
    {ERROR_CANT_RESOLVE_FILENAME, "Too many levels of symbolic links"},
    {ERROR_TOO_MANY_OPEN_FILES, "Too many open files"},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory"},
    {ERROR_OUTOFMEMORY, "Not enough memory"},
    {ERROR_WRITE_PROTECT, "The media is write-protected"},
    {ERROR_NOT_READY, "The device is not ready"},
    {ERROR_CRC, "Data error (cyclic redundancy check)"},
    {ERROR_SECTOR_NOT_FOUND, "The device cannot read the data"},
    {ERROR_READ_FAULT, "The device cannot read the data"},
    {ERROR_WRITE_FAULT, "The device cannot write the data"},
    {ERROR_GEN_FAILURE, "The device is not working"},
    {ERROR_IO_DEVICE, "The device is not working"},
    {ERROR_DEV_NOT_EXIST, "The device or network share is no longer there"},
    {ERROR_FILE_INVALID, "The file's disk was changed or removed"},
    {ERROR_FILE_CORRUPT, "The file or disk is corrupted"},
    {ERROR_DISK_CORRUPT, "The file or disk is corrupted"},
    {ERROR_BAD_NETPATH, "The network path was not found"},
    {ERROR_BAD_NET_NAME, "The network path was not found"},
    {ERROR_NETNAME_DELETED, "The network name is no longer available"},
    {ERROR_UNEXP_NET_ERR, "An unexpected network error occurred"},
    {ERROR_NETWORK_ACCESS_DENIED, "Network access is denied"},
    {ERROR_NETWORK_UNREACHABLE, "The network location cannot be reached"},
    {ERROR_HOST_UNREACHABLE, "The network location cannot be reached"},
    {ERROR_SEM_TIMEOUT, "The network or device did not answer in time"},
    {ERROR_NOT_SAME_DEVICE, "The file cannot be moved to another disk"},
    {ERROR_INVALID_FUNCTION, "Not supported by this file system"},
    {ERROR_NOT_SUPPORTED, "Not supported by this file system"},
    {ERROR_TOO_MANY_LINKS, "Too many links"},
    {ERROR_PRIVILEGE_NOT_HELD, "A required privilege is not held"},
    {ERROR_INVALID_HANDLE, "Invalid handle"},
    {ERROR_INVALID_PARAMETER, "Invalid argument"},
};

} // namespace

// Walks the text up to its 0 terminator. When a high surrogate is followed by a low one, the pair
// is joined into one code point. For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
// 0x1F600.
std::string fromUtf16(const wchar_t* text) {
    std::string out;
    for (size_t i = 0; text[i] != 0; ++i) {
        uint32_t c = uint16_t(text[i]);
        // Reading one unit ahead is safe here, because at the last unit this reads the terminator,
        // which fails the low-surrogate test.
        const uint32_t next = uint16_t(text[i + 1]);
        if (c >= 0xD800 && c < 0xDC00 && next >= 0xDC00 && next < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00);
            ++i;
        }
        // A surrogate without its partner is encoded as its own 16-bit value.
        appendUtf8(out, c);
    }
    return out;
}

std::wstring toUtf16(const std::string& text) {
    std::wstring out;
    for (size_t i = 0; i < text.size();) {
        const uint8_t lead = uint8_t(text[i]);
        // The lead byte alone decides the length. A length that would run past the end falls back
        // to 1, and the byte is then taken as it is.
        size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        length = i + length <= text.size() ? length : 1;
        // Strips the length marker bits from the lead byte: 0x7F >> 2 = 0x1F, >> 3 = 0x0F, >> 4 =
        // 0x07. For example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
        uint32_t c = length == 1 ? lead : lead & (0x7Fu >> length);
        for (size_t k = 1; k < length; ++k) {
            c = c << 6 | (uint8_t(text[i + k]) & 0x3Fu);
        }
        i += length;
        // Code points above the 16-bit range become a surrogate pair. For example, 0x1F600 minus
        // 0x10000 is 0xF600, which gives D83D and then DE00.
        if (c >= 0x10000) {
            c -= 0x10000;
            out += wchar_t(0xD800 + (c >> 10));
            out += wchar_t(0xDC00 + (c & 0x3FF));
        } else {
            out += wchar_t(c);
        }
    }
    return out;
}

std::vector<std::string> utf8Arguments(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) {
        args.push_back(fromUtf16(argv[i]));
    }
    return args;
}

std::string systemErrorText(int error) {
    for (const auto& known : WINDOWS_ERRORS) {
        if (known.code == DWORD(error)) {
            return known.words;
        }
    }
    // Any code not in the table is shown as its number, printed unsigned.
    return "Windows error " + std::to_string(unsigned(error));
}

// Gives each of descriptors 0 to 2 that has no OS handle the NUL device. This way, later reads and
// writes on them fail or end normally instead of failing on a bad descriptor.
void prepareProcess() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (_get_osfhandle(fd) == -1) {
            // Read-only: reading gives the end at once, writing fails.
            const int taken = _wopen(L"NUL", _O_RDONLY);
            // If the open reuses the lowest free slot and that slot is this one, it is already in
            // place. If the open fails, the slot is left empty.
            if (taken >= 0 && taken != fd) {
                _dup2(taken, fd);
                _close(taken);
            }
        }
    }
}

// The cleanup is stored before the handler is registered, so that an event arriving at once still
// finds it.
void installFatalHandlers(void (*cleanup)()) {
    fatalCleanup.store(cleanup);
    SetConsoleCtrlHandler(handleConsoleControl, TRUE);
}

// Spins with 1 ms sleeps until the flag is taken. Each call must be paired with
// unblockFatalSignals, and a second call before the clear keeps waiting.
void blockFatalSignals() {
    while (busy.test_and_set()) {
        Sleep(1);
    }
}

void unblockFatalSignals() {
    busy.clear();
}

// Only Ctrl+C, Ctrl+Break and close are handled; other events pass on to the next handler. The
// handler always returns FALSE, so the default handler still ends the process after the cleanup.
int __stdcall handleConsoleControl(unsigned long event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
        return FALSE;
    }
    void (*const cleanup)() = fatalCleanup.load();
    if (cleanup) {
        // Held for good: the process ends once the default handler runs.
        blockFatalSignals();
        cleanup();
    }
    return FALSE;
}

std::string workingFolder() {
    // With a null buffer, _wgetcwd allocates the buffer itself, which is why it is released with
    // free.
    wchar_t* const folder = _wgetcwd(nullptr, 0);
    const std::string path = folder ? fromUtf16(folder) : "";
    std::free(folder);
    // Adds a trailing backslash unless one is already there. For example, "C:\work" becomes
    // "C:\work\" and "C:\" stays as it is. A failure gives an empty string.
    return path.empty() || path.back() == '\\' ? path : path + "\\";
}

unsigned useUtf8Console() {
    // A result of 0 means there is no console, so nothing is changed. The old page is returned so
    // that restoreConsole can put it back.
    const unsigned codePage = GetConsoleOutputCP();
    if (codePage != 0) {
        SetConsoleOutputCP(CP_UTF8);
    }
    return codePage;
}

void restoreConsole(unsigned codePage) {
    if (codePage != 0) {
        SetConsoleOutputCP(codePage);
    }
}

void runPause() {
    // Flushes stdout so that everything printed so far appears before the pause prompt.
    std::fflush(stdout);
    if (std::system("PAUSE") != 0) {
        return;
    }
}

// Not through the seam: the console is no file the run makes.
bool printText(const std::string& text) {
    // Flushes stdio's buffered text first, so it comes out before these raw writes to descriptor 1
    // and the order is kept.
    if (std::fflush(stdout) != 0) {
        return false;
    }
    for (size_t done = 0; done < text.size();) {
        const size_t left = text.size() - done;
        // Writes in pieces of at most LARGEST_IO bytes, and a short write just moves the offset
        // forward. A result of 0 or below ends the call with false.
        const int put =
            _write(1, text.data() + done, unsigned(left < LARGEST_IO ? left : LARGEST_IO));
        if (put <= 0) {
            return false;
        }
        done += size_t(put);
    }
    return true;
}

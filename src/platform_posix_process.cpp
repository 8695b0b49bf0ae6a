// The platform on POSIX systems: the process, its standard streams, the system's words
// for its errors, and the signals that end a run.
#include "platform.h"
#include "platform_seam.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What the fatal-signal handler runs before the signal ends the process.
std::atomic<void (*)()> fatalCleanup{nullptr};

// Whether the signal's default action ends the process: all but those that stop or
// continue it, or are ignored by default. SIGKILL and SIGSTOP cannot be caught.
bool endsTheProcess(int sig) {
    return sig != SIGKILL && sig != SIGSTOP && sig != SIGCHLD && sig != SIGCONT && sig != SIGTSTP &&
           sig != SIGTTIN && sig != SIGTTOU && sig != SIGURG && sig != SIGWINCH;
}

// The program's own faults: they come back at once if ignored.
bool isFault(int sig) {
    return sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL || sig == SIGTRAP ||
           sig == SIGSYS || sig == SIGABRT;
}

// Every signal the system has whose default ends the process, real-time ones included;
// the numbers the C library keeps for itself are refused by sigaction and left out.
template <typename Visit> void forEachFatalSignal(Visit visit) {
    for (int sig = 1; sig <= SIGRTMAX; ++sig) {
        struct sigaction current = {};
        if (endsTheProcess(sig) && sigaction(sig, nullptr, &current) == 0) {
            visit(sig, current);
        }
    }
}

// The signals a SignalBlock blocks, asked of the system once. A fault of the program's
// own while they are blocked (a crash) ends it at once; one another process sends waits.
const sigset_t& fatalSignalSet() {
    static const sigset_t held = [] {
        sigset_t set;
        sigemptyset(&set);
        forEachFatalSignal([&](int sig, const struct sigaction&) { sigaddset(&set, sig); });
        return set;
    }();
    return held;
}

// Runs the cleanup and then ends the process as the signal would have.
extern "C" void onFatalSignal(int sig) {
    void (*const cleanup)() = fatalCleanup.load();
    if (cleanup) {
        cleanup();
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

void handle(int sig, const struct sigaction& current) {
    if (current.sa_handler == SIG_IGN && !isFault(sig)) {
        return;
    }
    struct sigaction action = {};
    action.sa_handler = onFatalSignal;
    action.sa_mask = fatalSignalSet();
    sigaction(sig, &action, nullptr);
}

// The mask to go back to when the block ends.
sigset_t maskBeforeBlock;

} // namespace

void prepareProcess() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            // Read-only: reading gives the end at once, writing fails.
            int taken = open("/dev/null", O_RDONLY);
            taken = taken >= 0 ? taken : open("/", O_RDONLY | O_DIRECTORY);
            if (taken >= 0 && taken != fd) {
                dup2(taken, fd);
                close(taken);
            }
        }
    }
    signal(SIGPIPE, SIG_IGN);
}

void installFatalHandlers(void (*cleanup)()) {
    fatalCleanup.store(cleanup);
    forEachFatalSignal(handle);
}

void blockFatalSignals() {
    sigprocmask(SIG_BLOCK, &fatalSignalSet(), &maskBeforeBlock);
}

void unblockFatalSignals() {
    sigprocmask(SIG_SETMASK, &maskBeforeBlock, nullptr);
}

void runPause() {
    std::fflush(stdout);
    std::fputs("Press Enter to continue . . .\n", stdout);
    std::fflush(stdout);
    int c;
    do {
        c = std::getchar();
    } while (c != '\n' && c != EOF);
}

std::string systemErrorText(int error) {
    return std::strerror(error);
}

std::string workingFolder() {
    char* const folder = getcwd(nullptr, 0);
    const std::string path = folder && folder[0] == '/' ? folder : "";
    std::free(folder);
    return path.empty() || path == "/" ? path : path + "/";
}

bool printText(const std::string& text) {
    if (std::fflush(stdout) != 0) {
        return false;
    }
    for (size_t done = 0; done < text.size();) {
        const ssize_t put = write(1, text.data() + done, text.size() - done);
        if (put <= 0 && !(put < 0 && errno == EINTR)) {
            return false;
        }
        done += size_t(std::max<ssize_t>(put, 0));
    }
    return true;
}

/*
 * Starts the program under test as a child process and collects its exit status and both output
 * streams into a RunResult; on POSIX it also collects the ending signal and peak memory. Standard
 * error always goes to a file in a fresh scratch directory, which is read back and deleted once
 * the child has ended. Standard output goes to a file on Windows and to a pipe on POSIX. On POSIX,
 * startProgram forks and keeps the pipe's read end, and waitProgram must then be called once to
 * drain it, reap the child and remove the directory; runProgram does both in turn.
 */
#include "process.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace {

// A file that cannot be opened yields an empty string, because the stream buffer reports end at
// once.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

// Every entry gets all permissions before removal, so directories that a test locked with setMode
// can still be entered and emptied. All errors are ignored, so a missing path is not a failure.
void removeTree(const std::string& path) {
    std::error_code ignored;
    // The root is opened up first so that the iterator can enter it.
    std::filesystem::permissions(path, std::filesystem::perms::all, ignored);
    for (const auto& item : std::filesystem::recursive_directory_iterator(path, ignored)) {
        std::filesystem::permissions(item.path(), std::filesystem::perms::all, ignored);
    }
    std::filesystem::remove_all(path, ignored);
}

#ifdef _WIN32
#include "platform_windows.h"

#include <windows.h>

namespace {

// Quotes one argument the way the C runtime splits a command line; a pattern such as
// *.m3 is left bare so that the runtime may expand it.
std::string quoteArgument(const std::string& arg) {
    // An empty argument still needs quotes; otherwise it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) {
        return arg;
    }
    std::string quoted = "\"";
    size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes matter only before a quote. There each one is doubled and one more escapes
        // the quote, so a"b becomes "a\"b". Elsewhere they pass unchanged.
        quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, '\\');
    return quoted + "\"";
}

// The handle is marked inheritable, and CreateProcessW is passed TRUE for inheritance, so the
// child receives it as a standard handle.
HANDLE inheritable(const std::string& path, DWORD access, DWORD disposition) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                       disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Returns the child's exit code, or -2 when the process could not be started.
int runAndWait(const std::string& program, const std::vector<std::string>& args,
               const RunOptions& options, const std::string& outPath, const std::string& errPath) {
    std::string commandLine = quoteArgument(program);
    for (const std::string& arg : args) {
        commandLine += " " + quoteArgument(arg);
    }
    HANDLE in = inheritable("NUL", GENERIC_READ, OPEN_EXISTING);
    HANDLE out = inheritable(outPath, GENERIC_WRITE, CREATE_ALWAYS);
    HANDLE err = inheritable(errPath, GENERIC_WRITE, CREATE_ALWAYS);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process = {};
    int status = -1;
    // The command line is UTF-8 here and UTF-16 for Windows, converted as the program
    // converts names, so that any file name passes.
    std::wstring wideCommand = toUtf16(commandLine);
    const std::wstring wideCwd = toUtf16(options.cwd);
    // The current TEMP value is saved and later restored. The child inherits this process's
    // environment because no environment block is passed, so TEMP and TMP are changed only around
    // CreateProcessW.
    std::wstring temp(32768, L'\0');
    temp.resize(GetEnvironmentVariableW(L"TEMP", &temp[0], DWORD(temp.size())));
    if (!options.tempFolder.empty()) {
        SetEnvironmentVariableW(L"TEMP", toUtf16(options.tempFolder).c_str());
        SetEnvironmentVariableW(L"TMP", toUtf16(options.tempFolder).c_str());
    }
    const bool started =
        CreateProcessW(nullptr, &wideCommand[0], nullptr, nullptr, TRUE, 0, nullptr,
                       options.cwd.empty() ? nullptr : wideCwd.c_str(), &startup, &process);
    if (!started) {
        std::fprintf(stderr, "CreateProcessW failed: %lu\n", GetLastError());
        status = -2;
    }
    // The environment is restored whether or not the start succeeded.
    if (!options.tempFolder.empty()) {
        SetEnvironmentVariableW(L"TEMP", temp.c_str());
        SetEnvironmentVariableW(L"TMP", temp.c_str());
    }
    if (started) {
        WaitForSingleObject(process.hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        status = int(code);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    }
    // The parent's copies are closed only after the child ends, and the output files are read
    // after that.
    CloseHandle(in);
    CloseHandle(out);
    CloseHandle(err);
    return status;
}

// The console streams are text: line ends arrive as CR LF and are compared as LF.
std::string consoleText(const std::string& text) {
    std::string plain;
    for (size_t i = 0; i < text.size(); ++i) {
        // A CR is dropped only when LF follows it: "a\r\nb" becomes "a\nb", and a lone CR is kept.
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
            plain += text[i];
        }
    }
    return plain;
}

} // namespace

// The process id keeps names apart between concurrent test processes, and the static serial keeps
// them apart within one process.
std::string makeScratchDir() {
    static unsigned serial = 0;
    char base[MAX_PATH + 1] = {};
    GetTempPathA(sizeof base, base);
    for (;;) {
        const std::string dir = std::string(base) + "tarvelin-test-" +
                                std::to_string(GetCurrentProcessId()) + "-" +
                                std::to_string(serial++);
        if (CreateDirectoryA(dir.c_str(), nullptr)) {
            return dir;
        }
        // Only a name clash retries with the next serial; any other failure aborts.
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            std::abort();
        }
    }
}

// File modes are not applied on Windows, so this does nothing.
void setMode(const std::string&, unsigned) {}

int failureStatus() {
    return -1;
}

// Only standard output is passed through consoleText; standard error is returned byte for byte.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const RunOptions& options) {
    const std::string streams = makeScratchDir();
    const std::string outPath = streams + "/out";
    const std::string errPath = streams + "/err";
    RunResult result;
    result.status = runAndWait(program, args, options, outPath, errPath);
    result.out = consoleText(slurp(outPath));
    result.err = slurp(errPath);
    removeTree(streams);
    return result;
}

#else
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The user and group id the child switches to under options.unprivileged.
constexpr uid_t NOBODY = 65534;

// Runs in the forked child and never returns. Each setup step that fails exits with its own status
// from 120 to 126, which shows which step failed before execv.
[[noreturn]] void startChild(const std::string& program, const std::vector<std::string>& args,
                             const RunOptions& options, int inPipe, int outPipe,
                             const std::string& errPath) {
    const int in = inPipe >= 0 ? inPipe : open("/dev/null", O_RDONLY);
    const int out =
        options.stdoutPath.empty() ? outPipe : open(options.stdoutPath.c_str(), O_WRONLY);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    // The copies that dup2 makes onto 0, 1 and 2 do not carry O_CLOEXEC, so they survive execv
    // while the original pipe ends close.
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
        _exit(120);
    }
    // For stdoutBroken, fd 1 becomes the write end of a new pipe and both original ends are then
    // closed. The pipe is left with no reader, so writes fail with EPIPE or raise SIGPIPE.
    int broken[2];
    if (options.stdoutBroken && (pipe(broken) != 0 || dup2(broken[1], 1) < 0)) {
        _exit(126);
    }
    if (options.stdoutBroken) {
        close(broken[0]);
        close(broken[1]);
    }
    if (options.stdoutClosed) {
        close(1);
    }
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG; with the default action, the
    // signal ends the program.
    if (options.fileSizeLimit > 0) {
        const rlimit limit = {options.fileSizeLimit, options.fileSizeLimit};
        signal(SIGXFSZ, options.fileSizeSignal ? SIG_DFL : SIG_IGN);
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            _exit(121);
        }
    }
    if (options.memoryLimit > 0) {
        const rlimit limit = {options.memoryLimit, options.memoryLimit};
        if (setrlimit(RLIMIT_AS, &limit) != 0) {
            _exit(125);
        }
    }
    // The group is set before the user because once the user id is no longer root the group can no
    // longer be changed.
    if (options.unprivileged && geteuid() == 0 && (setgid(NOBODY) != 0 || setuid(NOBODY) != 0)) {
        _exit(122);
    }
    // The child changes into the directory first, so the rmdir removes the directory it is already
    // in.
    if ((!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) ||
        (options.cwdRemoved && rmdir(options.cwd.c_str()) != 0)) {
        _exit(123);
    }
    // A program built for another architecture runs under its emulator, as CTest runs
    // the tests themselves.
    std::vector<std::string> words;
#ifdef TARVELIN_EMULATOR
    std::istringstream emulator(TARVELIN_EMULATOR);
    for (std::string word; emulator >> word;) {
        words.push_back(word);
    }
#endif
    // With emulator words first, argv[0] names the emulator, and the program becomes its first
    // argument. execv does not search PATH, so argv[0] must be a path.
    words.push_back(program);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (const std::string& word : words) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    // The alarm survives execv, so the program receives SIGALRM after options.seconds; 0 sets no
    // alarm.
    alarm(options.seconds);
    execv(argv[0], argv.data());
    // Reached only when execv fails.
    _exit(124);
}

} // namespace

Started startProgram(const std::string& program, const std::vector<std::string>& args,
                     const RunOptions& options) {
    Started started;
    started.streams = makeScratchDir();
    int ends[2];
    int input[2] = {-1, -1};
    // With O_CLOEXEC, the copies of both pipes' ends that the child inherits close at exec.
    // Otherwise the program would hold the write ends itself, and neither the output read nor its
    // own standard input would ever reach end of file.
    if (pipe2(ends, O_CLOEXEC) != 0 || (options.holdStdin && pipe2(input, O_CLOEXEC) != 0)) {
        std::abort();
    }
    const pid_t child = fork();
    if (child == 0) {
        // Without holdStdin, input[0] is -1, so the child opens /dev/null instead.
        startChild(program, args, options, input[0], ends[1], started.streams + "/err");
    }
    // The parent drops its write end so that read returns 0 once every holder of the child's
    // standard output has closed it.
    close(ends[1]);
    if (input[0] >= 0) {
        close(input[0]);
    }
    started.inPipe = input[1];
    started.pid = int(child);
    started.outPipe = ends[0];
    return started;
}

RunResult waitProgram(Started& started) {
    RunResult result;
    // Closing the held input first lets a program that is waiting on standard input finish.
    if (started.inPipe >= 0) {
        close(started.inPipe);
    }
    char chunk[65536];
    ssize_t got;
    // The pipe is drained before wait4 so that a child filling the pipe is never left blocked.
    // EINTR is retried; any other error stops the read.
    while ((got = read(started.outPipe, chunk, sizeof chunk)) != 0) {
        if (got > 0) {
            result.out.append(chunk, size_t(got));
        } else if (errno != EINTR) {
            break;
        }
    }
    close(started.outPipe);
    int status = 0;
    rusage usage = {};
    // After a failed fork the pid is -1, so the wait is skipped and the status stays -1. A child
    // ended by a signal also reports status -1.
    if (started.pid > 0 && wait4(started.pid, &status, 0, &usage) == started.pid) {
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        result.peakKiB = usage.ru_maxrss;
    }
    result.err = slurp(started.streams + "/err");
    removeTree(started.streams);
    return result;
}

RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const RunOptions& options) {
    Started started = startProgram(program, args, options);
    return waitProgram(started);
}

// mkdtemp creates the directory with mode 0700; the chmod to 0777 lets a child running as NOBODY
// write into it.
std::string makeScratchDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tarvelin-test-XXXXXX";
    if (!mkdtemp(pattern.data())) {
        std::abort();
    }
    chmod(pattern.c_str(), 0777);
    return pattern;
}

void setMode(const std::string& path, unsigned mode) {
    chmod(path.c_str(), mode_t(mode));
}

// An exit status keeps only its low 8 bits, so -1 reads back as 255.
int failureStatus() {
    return 255;
}

#endif

// A seam under every call the platform files make on files. A build for the tests
// (TARVELIN_FAULTS) links a definition that can make any one of them fail, as a failing
// or full disk would; in every other build it is nothing and costs nothing.
#pragma once

// Every call under the seam, by the name the tests know it by: a call not listed here
// does not compile. `open_unnamed` is openat with O_TMPFILE.
// clang-format off
#ifdef _WIN32
#define SEAM_CALLS(X) \
    X(CreateFileW) X(DeleteFileW) X(FlushFileBuffers) X(GetFileAttributesW) \
    X(GetFileInformationByHandle) X(GetFinalPathNameByHandleW) X(MoveFileExW) X(ReadFile) \
    X(SetFileInformationByHandle) X(_lseeki64) X(_open_osfhandle) X(_write) X(_wsopen)
#else
#define SEAM_CALLS(X) \
    X(faccessat) X(fchmod) X(fchown) X(fdatasync) X(fgetxattr) X(fsetxattr) X(fstat) \
    X(fstatat) X(fsync) X(linkat) X(open) X(open_unnamed) X(openat) X(pread) X(pwrite) \
    X(readlinkat) X(renameat) X(stat) X(unlinkat) X(write)
#endif
// clang-format on

#define SEAM_ENUMERATOR(call) call,
enum class SeamCall { SEAM_CALLS(SEAM_ENUMERATOR) };
#undef SEAM_ENUMERATOR

#define SEAM_NAME(call) #call,
constexpr const char* SEAM_NAMES[] = {SEAM_CALLS(SEAM_NAME)};
#undef SEAM_NAME

#ifdef TARVELIN_FAULTS
// Whether the call is to fail this time; if so the error is set as the system sets it
// (errno, or on Windows the thread's last error).
bool faultInjected(SeamCall call);
#else
inline bool faultInjected(SeamCall) {
    return false;
}
#endif

// `call`, or `failed` where the seam fails it.
#define OS_CALL(name, failed, call) (faultInjected(SeamCall::name) ? (failed) : (call))

/*
 * platform_calls.h - the one list of the Win32 calls the library makes that can fail for
 * reasons of the system's own (memory, files, the registry, modules, windows). Every part
 * calls them through the Plat functions made here, so that the white-box tests can fail the
 * n-th call of any of them with a chosen error, as the test provider does for the sockets
 * calls, and sweep an operation through every such failure.
 *
 * One row per call:
 *
 *   X(name, result, params, args, failure)
 *
 *   failure  what the call returns when it fails; a registry call (result LSTATUS) returns
 *            its error instead, and its injected failure returns the injected error
 */
#ifndef CORVNET_PLATFORM_CALLS_H
#define CORVNET_PLATFORM_CALLS_H

#include <windows.h>

// clang-format off
#define PLATFORM_CALLS(X)                                                                          \
    X(HeapCreate, HANDLE, (DWORD flOptions, SIZE_T dwInitialSize, SIZE_T dwMaximumSize),           \
      (flOptions, dwInitialSize, dwMaximumSize), nullptr)                                          \
    X(GlobalAlloc, HGLOBAL, (UINT uFlags, SIZE_T dwBytes), (uFlags, dwBytes), nullptr)             \
    X(GlobalReAlloc, HGLOBAL, (HGLOBAL hMem, SIZE_T dwBytes, UINT uFlags),                         \
      (hMem, dwBytes, uFlags), nullptr)                                                            \
    X(GlobalLock, LPVOID, (HGLOBAL hMem), (hMem), nullptr)                                         \
    X(CreateFileA, HANDLE,                                                                         \
      (LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,                                \
       LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,                    \
       DWORD dwFlagsAndAttributes, HANDLE hTemplateFile),                                          \
      (lpFileName, dwDesiredAccess, dwShareMode, lpSecurityAttributes, dwCreationDisposition,      \
       dwFlagsAndAttributes, hTemplateFile), INVALID_HANDLE_VALUE)                                 \
    X(ReadFile, BOOL,                                                                              \
      (HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,     \
       LPOVERLAPPED lpOverlapped),                                                                 \
      (hFile, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead, lpOverlapped), FALSE)          \
    X(WriteFile, BOOL,                                                                             \
      (HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,                                \
       LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped),                                 \
      (hFile, lpBuffer, nNumberOfBytesToWrite, lpNumberOfBytesWritten, lpOverlapped), FALSE)      \
    X(GetFileSize, DWORD, (HANDLE hFile, LPDWORD lpFileSizeHigh), (hFile, lpFileSizeHigh),        \
      INVALID_FILE_SIZE)                                                                           \
    X(SetFilePointer, DWORD,                                                                       \
      (HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod),        \
      (hFile, lDistanceToMove, lpDistanceToMoveHigh, dwMoveMethod), INVALID_SET_FILE_POINTER)      \
    X(CreateFileMappingA, HANDLE,                                                                  \
      (HANDLE hFile, LPSECURITY_ATTRIBUTES lpAttributes, DWORD flProtect,                          \
       DWORD dwMaximumSizeHigh, DWORD dwMaximumSizeLow, LPCSTR lpName),                            \
      (hFile, lpAttributes, flProtect, dwMaximumSizeHigh, dwMaximumSizeLow, lpName), nullptr)      \
    X(MapViewOfFile, LPVOID,                                                                       \
      (HANDLE hFileMappingObject, DWORD dwDesiredAccess, DWORD dwFileOffsetHigh,                   \
       DWORD dwFileOffsetLow, SIZE_T dwNumberOfBytesToMap),                                        \
      (hFileMappingObject, dwDesiredAccess, dwFileOffsetHigh, dwFileOffsetLow,                     \
       dwNumberOfBytesToMap), nullptr)                                                             \
    X(OpenProcess, HANDLE, (DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId),        \
      (dwDesiredAccess, bInheritHandle, dwProcessId), nullptr)                                     \
    X(DuplicateHandle, BOOL,                                                                       \
      (HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,             \
       LPHANDLE lpTargetHandle, DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwOptions),      \
      (hSourceProcessHandle, hSourceHandle, hTargetProcessHandle, lpTargetHandle,                  \
       dwDesiredAccess, bInheritHandle, dwOptions), FALSE)                                         \
    X(RegOpenKeyExA, LSTATUS,                                                                      \
      (HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult),           \
      (hKey, lpSubKey, ulOptions, samDesired, phkResult), ERROR_SUCCESS)                           \
    X(RegQueryValueExA, LSTATUS,                                                                   \
      (HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,           \
       LPDWORD lpcbData),                                                                          \
      (hKey, lpValueName, lpReserved, lpType, lpData, lpcbData), ERROR_SUCCESS)                    \
    X(RegCreateKeyExA, LSTATUS,                                                                    \
      (HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,                 \
       REGSAM samDesired, const LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,       \
       LPDWORD lpdwDisposition),                                                                   \
      (hKey, lpSubKey, Reserved, lpClass, dwOptions, samDesired, lpSecurityAttributes, phkResult,  \
       lpdwDisposition), ERROR_SUCCESS)                                                            \
    X(RegSetValueExA, LSTATUS,                                                                     \
      (HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE *lpData,            \
       DWORD cbData),                                                                              \
      (hKey, lpValueName, Reserved, dwType, lpData, cbData), ERROR_SUCCESS)                        \
    X(LoadLibraryA, HMODULE, (LPCSTR lpLibFileName), (lpLibFileName), nullptr)                     \
    X(GetProcAddress, FARPROC, (HMODULE hModule, LPCSTR lpProcName), (hModule, lpProcName),        \
      nullptr)                                                                                     \
    X(RegisterClassA, ATOM, (const WNDCLASSA *lpWndClass), (lpWndClass), 0)                        \
    X(CreateWindowExA, HWND,                                                                       \
      (DWORD dwExStyle, LPCSTR lpClassName, LPCSTR lpWindowName, DWORD dwStyle, int x, int y,      \
       int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance,                 \
       LPVOID lpParam),                                                                            \
      (dwExStyle, lpClassName, lpWindowName, dwStyle, x, y, nWidth, nHeight, hWndParent, hMenu,    \
       hInstance, lpParam), nullptr)
// clang-format on

/* The rows' indexes, and how many there are. */
enum PlatformCall {
#define X(name, ...) PLATFORM_##name,
    PLATFORM_CALLS(X)
#undef X
        PLATFORM_CALL_COUNT
};

/* Fault injection for the white-box tests: the nth call of the row from now on (1 = the
 * next) fails with dwError (the last error it leaves, or a registry call's result); 0
 * clears the row. PlatformCallCount tells how many calls the row had since its fault was
 * set; PlatformCallIndex finds a row by name (-1 when none has it). */
VOID SetPlatformFault(INT nCall, LONG nth, DWORD dwError);
LONG PlatformCallCount(INT nCall);
INT PlatformCallIndex(LPCSTR lpszName);
extern const char *const kPlatformCallNames[PLATFORM_CALL_COUNT];

/* Whether the call's fault strikes now (counting the call); *lpdwError gets its error. */
BOOL PlatformFaultStrikes(INT nCall, DWORD *lpdwError);

template <typename R> inline R PlatformFailure(R failure, DWORD dwError)
{
    SetLastError(dwError);
    return failure;
}
/* A registry call's failure is its result: never ERROR_SUCCESS, or its caller would read
 * outputs the call never wrote. */
inline LSTATUS PlatformFailure(LSTATUS, DWORD dwError)
{
    return dwError != ERROR_SUCCESS ? static_cast<LSTATUS>(dwError) : ERROR_GEN_FAILURE;
}

/* Whether a call's result is its failure: a registry call's is any other than success. */
template <typename R> inline bool PlatformFailed(R result, R failure)
{
    return result == failure;
}
inline bool PlatformFailed(LSTATUS result, LSTATUS)
{
    return result != ERROR_SUCCESS;
}

/* Writes a line naming the failed call and its error to the trace module, when tracing;
 * the last error stays as the call left it. */
VOID TracePlatformFailure(INT nCall, DWORD dwError);
inline DWORD PlatformError(LSTATUS result)
{
    return static_cast<DWORD>(result);
}
template <typename R> inline DWORD PlatformError(R)
{
    return GetLastError();
}

/* PlatHeapCreate, PlatCreateFileA, ...: the call itself, unless its fault strikes; a failure,
 * injected or not, goes to the trace. */
#define X(name, result, params, args, failure)                                                     \
    inline result Plat##name params                                                                \
    {                                                                                              \
        DWORD injected = 0;                                                                        \
        result answer = PlatformFaultStrikes(PLATFORM_##name, &injected)                           \
                            ? PlatformFailure(static_cast<result>(failure), injected)              \
                            : ::name args;                                                         \
        if (PlatformFailed(answer, static_cast<result>(failure)))                                  \
            TracePlatformFailure(PLATFORM_##name, PlatformError(answer));                          \
        return answer;                                                                             \
    }
PLATFORM_CALLS(X)
#undef X

#endif

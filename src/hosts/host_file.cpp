/*
 * host_file.cpp - the calling thread's host file: the system's default path, which file
 * is loaded, and loading one into the thread's state as NUL-ended entries.
 */
#include "hosts/hosts.h"

/* A host file is read whole into memory: anything near this size is no hosts file, and
 * the size plus the two terminators must not wrap round. */
#define HOST_FILE_MAX_SIZE 0x10000000UL

/* Builds the path of the system's hosts file in path; its length, 0 (path empty) when the
 * directory leaves no room for the file's name. */
static INT DefaultHostFilePath(CHAR (&path)[HOST_PATH_SIZE])
{
    OSVERSIONINFOA version = {};
    version.dwOSVersionInfoSize = sizeof(version);
    BOOL windows9x = GetVersionExA(&version) && version.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS;
    LPCSTR suffix = windows9x ? "\\hosts" : "\\drivers\\etc\\hosts";
    UINT length = windows9x ? GetWindowsDirectoryA(path, HOST_PATH_SIZE)
                            : GetSystemDirectoryA(path, HOST_PATH_SIZE);
    UINT cchSuffix = static_cast<UINT>(lstrlenA(suffix));
    /* A directory too long for the buffer comes back as the size it needs, unwritten. */
    if (length == 0 || length + cchSuffix >= HOST_PATH_SIZE) {
        path[0] = 0;
        return 0;
    }
    lstrcpyA(path + length, suffix);
    return static_cast<INT>(length + cchSuffix);
}

extern "C" INT WINAPI InetGetDefaultHostFileA(LPSTR lpszFileName, INT cchMaxLength)
{
    CHAR path[HOST_PATH_SIZE];
    DefaultHostFilePath(path);
    return CopyTextResult(path, lpszFileName, cchMaxLength);
}

extern "C" INT WINAPI InetGetDefaultHostFileW(LPWSTR lpszFileName, INT cchMaxLength)
{
    CHAR path[HOST_PATH_SIZE];
    DefaultHostFilePath(path);
    return CopyTextResultWide(path, lpszFileName, cchMaxLength);
}

/* The path of the calling thread's loaded host file, or null with the error recorded
 * (0 when the thread has none loaded). */
static LPCSTR LoadedHostFilePath()
{
    ThreadState *state = GetThreadState();
    if (!state) {
        SetLastLibraryError(LN_ERROR_NETWORK_NOT_INITIALIZED);
        return nullptr;
    }
    if (!state->hostFileData || !state->hostFilePath) {
        SetLastLibraryError(0);
        return nullptr;
    }
    return state->hostFilePath;
}

extern "C" INT WINAPI InetGetHostFileA(LPSTR lpszFileName, INT cchMaxLength)
{
    LPCSTR path = LoadedHostFilePath();
    return path ? CopyTextResult(path, lpszFileName, cchMaxLength) : 0;
}

extern "C" INT WINAPI InetGetHostFileW(LPWSTR lpszFileName, INT cchMaxLength)
{
    LPCSTR path = LoadedHostFilePath();
    return path ? CopyTextResultWide(path, lpszFileName, cchMaxLength) : 0;
}

static void DiscardHostFile(ThreadState *state)
{
    LibFree(state->hostFileData);
    LibFree(state->hostFilePath);
    state->hostFileData = nullptr;
    state->hostFilePath = nullptr;
}

/* Reads the whole file into a buffer of its size plus 2 (room for the entries' clean-up in
 * place); the buffer, or null with the error recorded. *lpcbRead gets the bytes read. */
static LPSTR ReadWholeFile(HANDLE hFile, DWORD cbSize, DWORD *lpcbRead)
{
    LPSTR buffer = static_cast<LPSTR>(LibAlloc(cbSize + 2));
    if (!buffer) {
        SetLastLibraryError(LN_ERROR_OUT_OF_MEMORY);
        return nullptr;
    }
    DWORD total = 0;
    while (total < cbSize) {
        DWORD got = 0;
        if (!PlatReadFile(hFile, buffer + total, cbSize - total, &got, nullptr)) {
            LibFree(buffer);
            SetLastLibraryError(LN_ERROR_ACCESS_DENIED);
            return nullptr;
        }
        if (got == 0)
            break; /* the file shrank since its size was taken */
        total += got;
    }
    *lpcbRead = total;
    return buffer;
}

/* InetSetHostFileA once the old file is gone: finds, reads and prepares the new one. */
static INT LoadHostFile(ThreadState *state, LPCSTR lpszFileName)
{
    CHAR path[HOST_PATH_SIZE];
    LPSTR filePart = nullptr;
    DWORD cchPath = SearchPathA(nullptr, lpszFileName, nullptr, HOST_PATH_SIZE, path, &filePart);
    if (cchPath == 0 || cchPath >= HOST_PATH_SIZE) {
        SetLastLibraryError(LN_ERROR_FILE_NOT_FOUND);
        return INET_ERROR;
    }
    HANDLE file = PlatCreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        SetLastLibraryError(LN_ERROR_FILE_NOT_FOUND);
        return INET_ERROR;
    }
    DWORD sizeHigh = 0;
    DWORD size = PlatGetFileSize(file, &sizeHigh);
    if (size == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) {
        CloseHandle(file);
        SetLastLibraryError(LN_ERROR_FILE_NOT_FOUND);
        return INET_ERROR;
    }
    state->hostFilePath = static_cast<LPSTR>(LibAlloc(cchPath + 1));
    if (!state->hostFilePath || sizeHigh != 0 || size > HOST_FILE_MAX_SIZE) {
        CloseHandle(file);
        DiscardHostFile(state);
        SetLastLibraryError(LN_ERROR_OUT_OF_MEMORY);
        return INET_ERROR;
    }
    lstrcpyA(state->hostFilePath, path);
    if (size == 0) {
        CloseHandle(file);
        return 0;
    }
    DWORD cbRead = 0;
    LPSTR data = ReadWholeFile(file, size, &cbRead);
    CloseHandle(file);
    if (!data) {
        DiscardHostFile(state);
        return INET_ERROR;
    }
    unsigned lines = CleanHostFileText(data, cbRead, data);
    if (lines == 0) {
        LibFree(data);
        return 0;
    }
    state->hostFileData = data;
    return static_cast<INT>(lines);
}

extern "C" INT WINAPI InetSetHostFileA(LPCSTR lpszFileName)
{
    ThreadState *state = GetThreadState();
    if (!state) {
        SetLastLibraryError(LN_ERROR_NETWORK_NOT_INITIALIZED);
        return INET_ERROR;
    }
    /* The old file goes first: after a failure the thread has none. */
    DiscardHostFile(state);
    if (!lpszFileName || !*lpszFileName)
        return 0;
    return LoadHostFile(state, lpszFileName);
}

extern "C" INT WINAPI InetSetHostFileW(LPCWSTR lpszFileName)
{
    AnsiArg fileName(lpszFileName);
    if (!fileName.ok()) {
        /* A failed load leaves the thread without a host file, whatever failed. */
        InetSetHostFileA(nullptr);
        SetLastLibraryError(LN_ERROR_OUT_OF_MEMORY);
        return INET_ERROR;
    }
    return InetSetHostFileA(fileName.get());
}

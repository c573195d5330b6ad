/*
 * error_reporting.cpp - the last error (per thread and process-wide) and the texts of the
 * message table.
 */
#include "core/internal.h"

static void RecordError(DWORD dwCode)
{
    ThreadState *state = GetThreadState();
    if (state)
        state->lastError = dwCode;
    InterlockedExchange(&g_library.lastError, static_cast<LONG>(dwCode));
    SetLastError(dwCode);
}

VOID SetLastLibraryError(DWORD dwError)
{
    RecordError(MapErrorCode(dwError));
}

DWORD GetLastLibraryError()
{
    ThreadState *state = GetThreadState();
    return state ? state->lastError : static_cast<DWORD>(g_library.lastError);
}

extern "C" VOID WINAPI InetSetLastError(DWORD dwError)
{
    SetLastLibraryError(dwError);
}

extern "C" DWORD WINAPI InetGetLastError()
{
    return GetLastLibraryError();
}

VOID SetProviderError(int nError)
{
    if (nError != 0)
        RecordError(MapErrorCode(static_cast<DWORD>(nError)));
}

VOID SetErrorFromProvider()
{
    SetProviderError(SockGetLastError());
}

/* The text of an error code from the message table, without its line ends; the length,
 * 0 when there is none. A null buffer measures. */
static INT ErrorText(DWORD dwError, LPSTR lpszError, INT cbError)
{
    CHAR measure[512];
    if (!lpszError) {
        lpszError = measure;
        cbError = sizeof(measure);
    } else if (cbError <= 0) {
        return 0;
    }
    lpszError[0] = 0;

    if (dwError == 0 && (dwError = GetLastLibraryError()) == 0)
        return 0;
    DWORD saved = GetLastError();
    INT length = static_cast<INT>(FormatMessageA(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
        GetLibraryModule(), dwError, 0x0400, lpszError, static_cast<DWORD>(cbError), nullptr));
    SetLastError(saved);
    if (length <= 0) {
        lpszError[0] = 0;
        return 0;
    }
    while (length > 0 && (lpszError[length - 1] == '\r' || lpszError[length - 1] == '\n' ||
                          lpszError[length - 1] == ' '))
        lpszError[--length] = 0;
    return length;
}

extern "C" INT WINAPI InetGetErrorStringA(DWORD dwError, LPSTR lpszError, INT cbError)
{
    return ErrorText(dwError, lpszError, cbError);
}

extern "C" INT WINAPI InetGetErrorStringW(DWORD dwError, LPWSTR lpszError, INT cbError)
{
    /* Texts are far shorter than this; the cap keeps a huge count off the stack. */
    const INT kMaxUnits = 1024;
    INT cchAnsi = cbError > kMaxUnits ? kMaxUnits : cbError;
    INT cbAnsi = cchAnsi > 0 ? ((2 * cchAnsi + 2 + 3) & ~3) : 4;
    LPSTR ansi = static_cast<LPSTR>(__builtin_alloca(cbAnsi));
    INT result = ErrorText(dwError, lpszError ? ansi : nullptr, cchAnsi);
    StoreWideResult(lpszError, cbError, result > 0 ? ansi : nullptr);
    return result;
}

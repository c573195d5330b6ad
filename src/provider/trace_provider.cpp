/*
 * trace_provider.cpp - the optional trace provider, WSATRACE.DLL, loaded by name the first
 * time tracing is asked for and kept until the process ends. The primitives hand every
 * traced call to its TX_ entry point; text lines and hex dumps go through WSATraceWrite.
 * Until the module is loaded every hook is empty and the primitives call only the provider.
 */
#include "core/internal.h"
#include "corvnet.h"

TraceHooks g_traceHooks;
static volatile LONG g_traceCount;
static PVOID volatile g_traceModule; /* HMODULE, null until the first successful load */

/* The module's control entry points: the type of each, and its name. The last five are
 * looked up for the module's users but never called by the library. */
#define TRACE_CONTROL_ENTRIES(X)                                                                   \
    X(INT(WINAPI *)(LPVOID lpSetup), WSASetupTrace)                                                \
    X(INT(WINAPI *)(LPCSTR lpszTraceFile, DWORD dwTraceFlags), WSAEnableTrace)                     \
    X(INT(WINAPI *)(), WSADisableTrace)                                                            \
    X(INT(WINAPI *)(DWORD dwFlags, LPCVOID lpBuffer, DWORD cbBuffer), WSATraceWrite)               \
    X(FARPROC, WSAGetTraceUsage)                                                                   \
    X(FARPROC, WSASetTraceFile)                                                                    \
    X(FARPROC, WSAGetTraceFile)                                                                    \
    X(FARPROC, WSASetTraceFlags)                                                                   \
    X(FARPROC, WSAGetTraceFlags)

template <typename T> using TraceEntryType = T;
static struct {
#define X(type, name) TraceEntryType<type> name;
    TRACE_CONTROL_ENTRIES(X)
#undef X
} g_traceApi;

/* What WSASetupTrace receives: the provider's own error entry points, so that the module
 * can keep the caller's last error as the provider left it. */
static struct {
    int(WINAPI *getLastError)();
    void(WINAPI *setLastError)(int);
} g_traceSetup;

static LONG ReadCount(volatile LONG *value)
{
    return InterlockedCompareExchange(value, 0, 0);
}

template <typename F> static void BindTraceEntry(HMODULE module, F *entry, LPCSTR name)
{
    *entry = reinterpret_cast<F>(PlatGetProcAddress(module, name));
}

/* Loads, binds and sets up the module once; the library lock makes the first use single. */
static BOOL LoadTraceModule()
{
    LibraryLock lock;
    if (ReadPointer(&g_traceModule))
        return TRUE;
    UINT previous = SetErrorMode(SEM_NOOPENFILEERRORBOX);
    HMODULE module = PlatLoadLibraryA("WSATRACE.DLL");
    SetErrorMode(previous);
    if (!module)
        return FALSE;
#define X(type, name) BindTraceEntry(module, &g_traceApi.name, #name);
    TRACE_CONTROL_ENTRIES(X)
#undef X
    /* Rows whose primitive is untraced or absent are bound too but never called. */
#define X(entry, ...) g_traceHooks.TX_##entry = PlatGetProcAddress(module, "TX_" #entry);
    LIBRARY_PROVIDER_CALLS(X)
#undef X
    g_traceSetup.getLastError = g_socketApi.WSAGetLastError;
    g_traceSetup.setLastError = g_socketApi.WSASetLastError;
    if (g_traceApi.WSASetupTrace)
        g_traceApi.WSASetupTrace(&g_traceSetup);
    InterlockedExchangePointer(&g_traceModule, module);
    return TRUE;
}

extern "C" INT WINAPI InetEnableTraceA(LPCSTR lpszTraceFile, DWORD dwTraceFlags)
{
    if (!ReadPointer(&g_providerModule) || !LoadTraceModule() || !g_traceApi.WSAEnableTrace)
        return 0;
    INT result = g_traceApi.WSAEnableTrace(lpszTraceFile, dwTraceFlags);
    /* Only a started trace is counted, so that a failed one needs no disable. */
    if (result) {
        while (InterlockedIncrement(&g_traceCount) < 1) {
        }
    }
    return result;
}

extern "C" INT WINAPI InetEnableTraceW(LPCWSTR lpszTraceFile, DWORD dwTraceFlags)
{
    AnsiArg file(lpszTraceFile);
    if (!file.ok())
        return 0;
    return InetEnableTraceA(file.get(), dwTraceFlags);
}

VOID DisableTraceOnce()
{
    InetDisableTrace();
}

extern "C" INT WINAPI InetDisableTrace()
{
    /* Take one only while above 0, so that two threads never drive the count below it. */
    for (;;) {
        LONG count = ReadCount(&g_traceCount);
        if (count <= 0)
            return 0;
        if (InterlockedCompareExchange(&g_traceCount, count - 1, count) == count)
            break;
    }
    return g_traceApi.WSADisableTrace ? g_traceApi.WSADisableTrace() : 0;
}

INT TraceWrite(DWORD dwFlags, LPCVOID lpBuffer, DWORD cbBuffer)
{
    return g_traceApi.WSATraceWrite ? g_traceApi.WSATraceWrite(dwFlags, lpBuffer, cbBuffer) : 0;
}

INT TracePrintf(DWORD dwFlags, LPCSTR lpszFormat, ...)
{
    if (!lpszFormat || !*lpszFormat || !g_traceApi.WSATraceWrite)
        return 0;
    CHAR line[1024];
    va_list args;
    va_start(args, lpszFormat);
    wvsprintfA(line, lpszFormat, args); /* cuts its output at 1024 bytes */
    va_end(args);
    line[sizeof(line) - 1] = '\0';
    return g_traceApi.WSATraceWrite(dwFlags & ~TRACE_HEXDUMP, line, 0);
}

/*
 * provider_binding.cpp - loads the sockets provider by name, binds its entry points into
 * SocketApi, starts and releases it, and installs the blocking hook that pumps the
 * thread's window messages while a blocking call waits.
 */
#include "core/internal.h"

SocketApi g_socketApi;
PVOID volatile g_providerModule;
volatile LONG g_providerStartCount;

/* The name of each SocketApi entry and where it is looked up (CALL_WS2_32_ONLY). */
struct SocketApiEntry {
    const char *name;
    unsigned flags;
};
static const SocketApiEntry kSocketApiEntries[] = {
#define X(entry, primitive, kind, result, params, args, missing, flags) {#entry, flags},
    LIBRARY_PROVIDER_CALLS(X)
#undef X
};
static_assert(sizeof(kSocketApiEntries) / sizeof(kSocketApiEntries[0]) == SOCKET_API_COUNT,
              "one name per entry");

static HMODULE LoadProviderModule(LPCSTR lpszModuleName, WORD *lpVersion)
{
    UINT previous = SetErrorMode(SEM_NOOPENFILEERRORBOX);
    HMODULE module = nullptr;
    if (lpszModuleName && lpszModuleName[0]) {
        module = PlatLoadLibraryA(lpszModuleName);
    } else {
        if (LOBYTE(*lpVersion) > 1)
            module = PlatLoadLibraryA("WS2_32.DLL");
        if (!module) {
            module = PlatLoadLibraryA("WSOCK32.DLL");
            *lpVersion = 0x0101;
        }
    }
    SetErrorMode(previous);
    return module;
}

/* WS2_32 when the process has it already (the NT family's WSOCK32 loads it), without
 * loading it ourselves; null otherwise. */
static HMODULE LoadedWs2Module(const OSVERSIONINFOA &os)
{
    if (os.dwPlatformId != VER_PLATFORM_WIN32_NT || os.dwMajorVersion < 5)
        return nullptr;
    return GetModuleHandleA("WS2_32.DLL");
}

static void BindSocketApi(HMODULE module, const OSVERSIONINFOA &os)
{
    FARPROC *entries = reinterpret_cast<FARPROC *>(&g_socketApi);
    BOOL wsock32 = module == GetModuleHandleA("WSOCK32.DLL");
    for (int i = 0; i < SOCKET_API_COUNT; i++) {
        HMODULE from = module;
        unsigned flags = kSocketApiEntries[i].flags;
        if (flags & CALL_WS2_32_ONLY)
            from = LoadedWs2Module(os);
        entries[i] = from ? PlatGetProcAddress(from, kSocketApiEntries[i].name) : nullptr;
        if (!entries[i] && (flags & CALL_WS2_32_TOO) && wsock32 && (from = LoadedWs2Module(os)))
            entries[i] = PlatGetProcAddress(from, kSocketApiEntries[i].name);
    }
}

INT ProviderStart(LPCSTR lpszModuleName, WORD wVersion, LPWSADATA lpWSAData)
{
    OSVERSIONINFOA os = {};
    os.dwOSVersionInfoSize = sizeof(os);
    GetVersionExA(&os);

    if (!ReadPointer(&g_providerModule)) {
        HMODULE module = LoadProviderModule(lpszModuleName, &wVersion);
        if (!module)
            return WSASYSNOTREADY;
        BindSocketApi(module, os);
        InterlockedExchangePointer(&g_providerModule, module);
    }
    LONG count;
    while ((count = InterlockedIncrement(&g_providerStartCount)) < 1) {
    }
    /* A module without WSAStartup cannot be started: report it as not ready rather than
     * calling through a null entry. */
    if (!g_socketApi.WSAStartup)
        return WSASYSNOTREADY;
    INT result = g_socketApi.WSAStartup(wVersion, lpWSAData);
    if (result == 0 && g_socketApi.WSASetBlockingHook && count == 1)
        g_socketApi.WSASetBlockingHook(reinterpret_cast<FARPROC>(BlockingHookPump));
    return result;
}

INT ProviderRelease()
{
    LONG count = InterlockedDecrement(&g_providerStartCount);
    if (count < 0)
        return -1;
    if (count == 0 && g_socketApi.WSAUnhookBlockingHook)
        g_socketApi.WSAUnhookBlockingHook();
    return g_socketApi.WSACleanup ? g_socketApi.WSACleanup() : -1;
}

BOOL SetBlockingHook(BOOL bEnable)
{
    if (bEnable) {
        if (!g_socketApi.WSASetBlockingHook)
            return FALSE;
        g_socketApi.WSASetBlockingHook(reinterpret_cast<FARPROC>(BlockingHookPump));
        return TRUE;
    }
    if (!g_socketApi.WSAUnhookBlockingHook)
        return FALSE;
    return g_socketApi.WSAUnhookBlockingHook() != SOCKET_ERROR;
}

BOOL CALLBACK BlockingHookPump()
{
    MSG msg;
    if (!PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE))
        return FALSE;
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
    return TRUE;
}

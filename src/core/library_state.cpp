/*
 * library_state.cpp - the process-wide state, the attach and detach steps, start-up and
 * shut-down (InetInitialize[Ex], InetUninitialize), DllGetVersion and the library lock.
 */
#include "core/internal.h"

/* DllGetVersion's failures keep the codes of the 16-bit era that callers test for. */
static const HRESULT kVersionNullPointer = static_cast<HRESULT>(0x80000005L);
static const HRESULT kVersionBadSize = static_cast<HRESULT>(0x80000003L);

LibraryState g_library = {.attachCount = -1,
                          .tlsIndex = static_cast<LONG>(TLS_OUT_OF_INDEXES),
                          .hazardTlsIndex = static_cast<LONG>(TLS_OUT_OF_INDEXES)};

// Exchanges 0 for 0, so the stored value never changes; the call serves as an atomic read with a
// full memory barrier.
static LONG ReadInterlocked(volatile LONG *value)
{
    return InterlockedCompareExchange(value, 0, 0);
}

HINSTANCE GetLibraryModule()
{
    return static_cast<HINSTANCE>(ReadPointer(&g_library.moduleHandle));
}

BOOL AnyThreadAllowed()
{
    return (ReadInterlocked(&g_library.options) & OPTION_ANYTHREAD) != 0;
}

static_assert(sizeof(INITDATAA) == (sizeof(void *) == 8 ? 168 : 160) &&
                  sizeof(INITDATAW) == (sizeof(void *) == 8 ? 296 : 288),
              "the start-up records as a caller's compiler lays them out");

void LibraryAttach(HINSTANCE hModule)
{
    if (InterlockedIncrement(&g_library.attachCount) != 0)
        return;
    InterlockedIncrement(&g_library.attachCount);
    InitializeCriticalSection(&g_library.lock);
    InterlockedExchange(&g_library.tlsIndex, static_cast<LONG>(TlsAlloc()));
    StartHazards();
    if (hModule)
        InterlockedExchangePointer(&g_library.moduleHandle, hModule);
    ZeroMemory(&g_library.osVersion, sizeof(g_library.osVersion));
    g_library.osVersion.dwOSVersionInfoSize = sizeof(OSVERSIONINFOA);
    GetVersionExA(&g_library.osVersion);
    for (UINT i = 0; i < kSubsystemCount; i++)
        if (kSubsystems[i].attach)
            kSubsystems[i].attach(hModule);
}

void LibraryDetach()
{
    LONG count = InterlockedDecrement(&g_library.attachCount);
    if (count != 0) {
        if (count < 0)
            InterlockedExchange(&g_library.attachCount, -1);
        return;
    }
    InterlockedDecrement(&g_library.attachCount);
    for (UINT i = 0; i < kSubsystemCount; i++)
        if (kSubsystems[i].detach)
            kSubsystems[i].detach();
    /* Handles still open keep their sockets (closing them is InetUninitialize's work), but
     * their private heaps would outlive the records that name them. */
    for (UINT i = 0; i < g_library.slotCount; i++) {
        SocketRecord *record = g_library.slots ? g_library.slots[i] : nullptr;
        if (record && record->heap) {
            HeapDestroy(record->heap);
            record->heap = nullptr;
        }
    }
    DestroyLibraryHeap();
    /* The table, every ThreadState and the hazard slots went with the heap. */
    ForgetHandleTable();
    ForgetHazards();
    LONG oldIndex = InterlockedExchange(&g_library.tlsIndex, static_cast<LONG>(TLS_OUT_OF_INDEXES));
    InterlockedExchangePointer(&g_library.moduleHandle, nullptr);
    DeleteCriticalSection(&g_library.lock);
    if (static_cast<DWORD>(oldIndex) != TLS_OUT_OF_INDEXES)
        TlsFree(static_cast<DWORD>(oldIndex));
}

void LibraryThreadDetach()
{
    for (UINT i = 0; i < kSubsystemCount; i++)
        if (kSubsystems[i].threadDetach)
            kSubsystems[i].threadDetach();
}

void LockLibrary()
{
    // The critical section exists only between LibraryAttach and LibraryDetach, hence the test
    // before entering it.
    if (ReadInterlocked(&g_library.attachCount) > 0)
        EnterCriticalSection(&g_library.lock);
}

void UnlockLibrary()
{
    // Repeats LockLibrary's test, so the two stay paired only while the count does not drop to 0
    // or below in between.
    if (ReadInterlocked(&g_library.attachCount) > 0)
        LeaveCriticalSection(&g_library.lock);
}

INT CheckInitialized()
{
    if (g_library.initCount == 0) {
        SetLastLibraryError(LN_ERROR_NETWORK_NOT_INITIALIZED);
        return 0;
    }
    return g_library.initCount;
}

ThreadState *GetThreadState()
{
    DWORD index = static_cast<DWORD>(ReadInterlocked(&g_library.tlsIndex));
    if (index == TLS_OUT_OF_INDEXES)
        return nullptr;
    // TlsGetValue resets the thread's last error when it succeeds; saving it lets callers fetch
    // the state without losing an error they have yet to report.
    DWORD saved = GetLastError();
    LPVOID value = TlsGetValue(index);
    SetLastError(saved);
    return static_cast<ThreadState *>(value);
}

static void FillInitData(LPINITDATAA lpData)
{
    lpData->dwVersionMajor = CORVNET_VERSION_MAJOR;
    lpData->dwVersionMinor = CORVNET_VERSION_MINOR;
    lpData->dwVersionBuild = CORVNET_VERSION_BUILD;
    lpData->dwOptions = static_cast<DWORD>(ReadInterlocked(&g_library.options));
    lpData->dwReserved1 = 0;
    lpData->dwReserved2 = 0;
    lstrcpynA(lpData->szDescription, CORVNET_DESCRIPTION, sizeof(lpData->szDescription));
}

/* InetInitializeExA under the library lock. */
static BOOL InitializeLocked(LPCSTR lpszModuleName, LPINITDATAA lpData)
{
    DWORD index = static_cast<DWORD>(ReadInterlocked(&g_library.tlsIndex));
    if (index != TLS_OUT_OF_INDEXES && GetThreadState() == nullptr) {
        LPVOID state = LibAlloc(sizeof(ThreadState));
        if (state)
            TlsSetValue(index, state);
    }

    DWORD dwOptions = lpData ? lpData->dwOptions : 0;
    if (lpData) {
        if (lpData->dwSize != sizeof(INITDATAA)) {
            SetLastLibraryError(LN_ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        if (dwOptions & INET_INIT_ANYTHREAD)
            InterlockedOr(&g_library.options, OPTION_ANYTHREAD);
        FillInitData(lpData);
    }

    BOOL bStart = dwOptions == 0 || (dwOptions & INET_INIT_STARTUP);
    if (bStart) {
        INT result = ProviderStart(lpszModuleName, 0x0101, &g_library.wsaData);
        if (result != 0) {
            SetLastLibraryError(static_cast<DWORD>(result));
            return FALSE;
        }
        if (lpData)
            lpData->dwReserved2 = reinterpret_cast<DWORD_PTR>(&g_library.wsaData);
        g_library.initCount++;
    }
    SetLastLibraryError(0);
    return TRUE;
}

extern "C" BOOL WINAPI InetInitializeExA(LPCSTR lpszModuleName, LPCSTR lpszRuntimeKey,
                                         LPINITDATAA lpData)
{
    // Attaching must come before the lock, because LockLibrary does nothing until the attach count
    // is above 0.
    if (GetLibraryModule() == nullptr)
        LibraryAttach(nullptr);
    LibraryLock lock;
    return InitializeLocked(lpszModuleName, lpData);
}

extern "C" BOOL WINAPI InetInitializeExW(LPCWSTR lpszModuleName, LPCWSTR lpszRuntimeKey,
                                         LPINITDATAW lpData)
{
    if (lpData && lpData->dwSize != sizeof(INITDATAW)) {
        SetLastLibraryError(LN_ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    INITDATAA data = {};
    if (lpData) {
        data.dwSize = sizeof(INITDATAA);
        CopyMemory(&data.dwVersionMajor, &lpData->dwVersionMajor, 6 * sizeof(DWORD));
    }
    AnsiArg runtimeKey(lpszRuntimeKey);
    AnsiArg moduleName(lpszModuleName);
    if (!runtimeKey.ok() || !moduleName.ok())
        return FALSE;
    BOOL result = InetInitializeExA(moduleName.get(), runtimeKey.get(), lpData ? &data : nullptr);
    if (lpData) {
        CopyMemory(&lpData->dwVersionMajor, &data.dwVersionMajor, 6 * sizeof(DWORD));
        StoreWideResult(lpData->szDescription,
                        static_cast<INT>(sizeof(lpData->szDescription) / sizeof(WCHAR)),
                        data.szDescription);
    }
    return result;
}

extern "C" BOOL WINAPI InetInitializeA(LPCSTR lpszRuntimeKey, LPINITDATAA lpData)
{
    return InetInitializeExA(nullptr, lpszRuntimeKey, lpData);
}

extern "C" BOOL WINAPI InetInitializeW(LPCWSTR lpszRuntimeKey, LPINITDATAW lpData)
{
    return InetInitializeExW(nullptr, lpszRuntimeKey, lpData);
}

/* Frees the calling thread's ThreadState and what it holds. */
static void FreeThreadState()
{
    ThreadState *state = GetThreadState();
    if (!state)
        return;
    LibFree(state->hostFilePath);
    LibFree(state->hostFileData);
    LibFree(state->hostEntry);
    LibFree(state);
    // Clearing the slot makes the next start on this thread allocate a new state instead of
    // finding the freed one.
    TlsSetValue(static_cast<DWORD>(ReadInterlocked(&g_library.tlsIndex)), nullptr);
}

extern "C" VOID WINAPI InetUninitialize()
{
    BOOL last;
    {
        LibraryLock lock;
        last = g_library.initCount > 0 && --g_library.initCount == 0;
        for (UINT i = 0; last && i < kSubsystemCount; i++)
            if (kSubsystems[i].lastUninitialize)
                kSubsystems[i].lastUninitialize();
    }
    if (last) {
        /* The handles go outside the lock (a secure one's close-notify may wait on its
         * peer); they take it for each record they take out of the table. */
        ReleaseAllSocketRecords();
        for (UINT i = 0; i < kSubsystemCount; i++)
            if (kSubsystems[i].afterLastRelease)
                kSubsystems[i].afterLastRelease();
        LibraryLock lock;
        DisableTraceOnce();
        ProviderRelease();
        FreeThreadState();
    }
    if (GetLibraryModule() == nullptr)
        LibraryDetach();
}

extern "C" HRESULT WINAPI DllGetVersion(DLLVERSIONINFO *pdvi)
{
    if (!pdvi)
        return kVersionNullPointer;
    // The size must match exactly, so a caller passing the longer DLLVERSIONINFO2 is refused too.
    if (pdvi->cbSize != sizeof(DLLVERSIONINFO))
        return kVersionBadSize;
    pdvi->dwMajorVersion = CORVNET_VERSION_MAJOR;
    pdvi->dwMinorVersion = CORVNET_VERSION_MINOR;
    pdvi->dwBuildNumber = CORVNET_VERSION_BUILD;
    pdvi->dwPlatformID = DLLVER_PLATFORM_WINDOWS;
    return S_OK;
}

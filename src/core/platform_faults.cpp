/*
 * platform_faults.cpp - the counts and injected faults of the platform calls of
 * platform_calls.h, for the white-box tests' sweeps. Without a fault set a call costs one
 * interlocked increment more.
 */
#include "core/internal.h"

const char *const kPlatformCallNames[PLATFORM_CALL_COUNT] = {
#define X(name, ...) #name,
    PLATFORM_CALLS(X)
#undef X
};

static volatile LONG g_calls[PLATFORM_CALL_COUNT];
static volatile LONG g_faultAt[PLATFORM_CALL_COUNT]; /* calls left until the fault; 0 none */
static volatile LONG g_faultError[PLATFORM_CALL_COUNT];

VOID SetPlatformFault(INT nCall, LONG nth, DWORD dwError)
{
    if (nCall < 0 || nCall >= PLATFORM_CALL_COUNT)
        return;
    InterlockedExchange(&g_faultAt[nCall], 0);
    InterlockedExchange(&g_calls[nCall], 0);
    InterlockedExchange(&g_faultError[nCall], static_cast<LONG>(dwError));
    InterlockedExchange(&g_faultAt[nCall], nth > 0 ? nth : 0);
}

LONG PlatformCallCount(INT nCall)
{
    return nCall < 0 || nCall >= PLATFORM_CALL_COUNT
               ? -1
               : InterlockedCompareExchange(&g_calls[nCall], 0, 0);
}

INT PlatformCallIndex(LPCSTR lpszName)
{
    for (INT i = 0; lpszName && i < PLATFORM_CALL_COUNT; i++)
        if (lstrcmpA(kPlatformCallNames[i], lpszName) == 0)
            return i;
    return -1;
}

VOID TracePlatformFailure(INT nCall, DWORD dwError)
{
    DWORD saved = GetLastError();
    TracePrintf(TRACE_WARNING, "%s failed: error %lu", kPlatformCallNames[nCall], dwError);
    SetLastError(saved);
}

BOOL PlatformFaultStrikes(INT nCall, DWORD *lpdwError)
{
    InterlockedIncrement(&g_calls[nCall]);
    if (InterlockedCompareExchange(&g_faultAt[nCall], 0, 0) <= 0 ||
        InterlockedDecrement(&g_faultAt[nCall]) != 0)
        return FALSE;
    *lpdwError = static_cast<DWORD>(InterlockedCompareExchange(&g_faultError[nCall], 0, 0));
    return TRUE;
}

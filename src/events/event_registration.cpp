/*
 * event_registration.cpp - how an application hears of a handle's events.
 */
#include "core/internal.h"

extern "C" INT WINAPI InetEnableEvents(SOCKET hSocket, HWND hEventWnd, UINT uEventMsg)
{
    InetSetLastError(LN_ERROR_NOT_IMPLEMENTED);
    return INET_ERROR;
}

extern "C" INT WINAPI InetEnableEventsEx(SOCKET hSocket, HWND hEventWnd, UINT uEventMsg, DWORD dwEventMask)
{
    InetSetLastError(LN_ERROR_NOT_IMPLEMENTED);
    return INET_ERROR;
}

extern "C" INT WINAPI InetDisableEvents(SOCKET hSocket)
{
    InetSetLastError(LN_ERROR_NOT_IMPLEMENTED);
    return INET_ERROR;
}

extern "C" INT WINAPI InetRegisterEvent(SOCKET hSocket, UINT nEventId, INETEVENTPROC lpfnEventProc, DWORD dwParam)
{
    InetSetLastError(LN_ERROR_NOT_IMPLEMENTED);
    return INET_ERROR;
}

extern "C" BOOL WINAPI InetProcessEvents(SOCKET hSocket, DWORD dwMilliseconds)
{
    InetSetLastError(LN_ERROR_NOT_IMPLEMENTED);
    return FALSE;
}

/*
 * event_registration.cpp - how an application hears of a handle's events.
 */
#include "core/internal.h"

extern "C" INT WINAPI InetEnableEvents(SOCKET hSocket, HWND hEventWnd, UINT uEventMsg)
{
    return InetEnableEventsEx(hSocket, hEventWnd, uEventMsg, 0xFFFFFFFF);
}

extern "C" INT WINAPI InetEnableEventsEx(SOCKET hSocket, HWND hEventWnd, UINT uEventMsg, DWORD dwEventMask)
{
    if (!FindSocketRecord(hSocket, TRUE))
        return INET_ERROR;
    if (!hEventWnd)
        return InetDisableEvents(hSocket);
    InetSetLastError(LN_ERROR_NOT_IMPLEMENTED);
    return INET_ERROR;
}

extern "C" INT WINAPI InetDisableEvents(SOCKET hSocket)
{
    SocketRecord *record = FindSocketRecord(hSocket, TRUE);
    if (!record || SelectSocketEvents(hSocket, nullptr, 0) == INET_ERROR)
        return INET_ERROR;
    ZeroMemory(record->callbacks, sizeof(record->callbacks));
    ZeroMemory(record->callbackValues, sizeof(record->callbackValues));
    record->eventWindow = nullptr;
    record->eventMessage = 0;
    record->eventMask = 0;
    record->deliveredOnce = 0;
    record->pendingEvents = 0;
    return 0;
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

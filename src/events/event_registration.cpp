/*
 * event_registration.cpp - how an application hears of a handle's events: an event window
 * and message, callbacks per event, or nothing; and the processing of notifications for a
 * thread without a message loop of its own.
 */
#include "core/internal.h"

/* The events that need the provider's notifications: accept, connect, disconnect, read and
 * write. Timeouts, cancels and progress are raised by the library itself. */
static const DWORD kProviderBackedEvents = INET_EVENT_ACCEPT | INET_EVENT_CONNECT |
                                           INET_EVENT_DISCONNECT | INET_EVENT_READ |
                                           INET_EVENT_WRITE;

/* Removes at most one message for the window (any window when null) and dispatches it. */
static void DispatchOneMessage(HWND hWnd)
{
    MSG msg;
    if (PeekMessageA(&msg, hWnd, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

/* The handle's own hidden window of the library's class, made on first use by the owner
 * thread; null when it cannot be made. */
HWND CreateNotificationWindow(SOCKET hSocket)
{
    SocketRecord *record = FindSocketRecord(hSocket, TRUE);
    if (!record)
        return nullptr;
    if (record->ownWindow && IsWindow(record->ownWindow))
        return record->ownWindow;
    HINSTANCE instance = GetLibraryModule();
    if (!instance)
        instance = GetModuleHandleA(nullptr);
    record->ownWindow = CreateWindowExA(0, GetEventWindowClassName(), "", 0, 0, 0, 0, 0, nullptr,
                                        nullptr, instance, nullptr);
    return record->ownWindow;
}

extern "C" INT WINAPI InetEnableEvents(SOCKET hSocket, HWND hEventWnd, UINT uEventMsg)
{
    return InetEnableEventsEx(hSocket, hEventWnd, uEventMsg, 0xFFFFFFFF);
}

extern "C" INT WINAPI InetEnableEventsEx(SOCKET hSocket, HWND hEventWnd, UINT uEventMsg,
                                         DWORD dwEventMask)
{
    SocketRecord *record = FindSocketRecord(hSocket, TRUE);
    if (!record)
        return INET_ERROR;
    if (!hEventWnd)
        return InetDisableEvents(hSocket);
    if (!IsWindow(hEventWnd) || uEventMsg < WM_USER) {
        InetSetLastError(LN_ERROR_INVALID_PARAMETER);
        return INET_ERROR;
    }
    /* Events are sent to the window from the owner thread: a window of another thread
     * would make every delivery a cross-thread call. Checked here too, since a handle that
     * needs no notification window never reaches the check of SelectSocketEvents. */
    if (GetWindowThreadProcessId(hEventWnd, nullptr) != record->ownerThread) {
        InetSetLastError(LN_ERROR_NOT_HANDLE_OWNER);
        return INET_ERROR;
    }
    /* A handle that has a notification window keeps it; events may then be sent to
     * another window than the one the notifications arrive at. */
    if (!record->notifyWindow && (dwEventMask & kProviderBackedEvents) &&
        SelectSocketEvents(hSocket, hEventWnd, PROVIDER_NOTIFY_MESSAGE) == INET_ERROR)
        return INET_ERROR;
    record->eventWindow = hEventWnd;
    record->eventMessage = uEventMsg;
    record->eventMask = dwEventMask;
    return 0;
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
    /* Without a window a freeze can no longer be thawed (thawing needs the window to
     * re-post to), so it ends here rather than outliving the events it held back. */
    record->frozen = 0;
    return 0;
}

extern "C" INT WINAPI InetRegisterEvent(SOCKET hSocket, UINT nEventId, INETEVENTPROC lpfnEventProc,
                                        DWORD dwParam)
{
    SocketRecord *record = FindSocketRecord(hSocket, TRUE);
    if (!record)
        return INET_ERROR;
    /* Callbacks for provider events need notifications: the handle's own hidden window
     * receives them, and the application messages, which it ignores. */
    if (!record->eventWindow && (nEventId & kProviderBackedEvents) &&
        InetEnableEvents(hSocket, CreateNotificationWindow(hSocket), HIDDEN_WINDOW_MESSAGE) ==
            INET_ERROR)
        return INET_ERROR;
    for (INT bit = 0; bit < 8; bit++) {
        if (!(nEventId & (1u << bit)))
            continue;
        record->eventMask |= nEventId & 0xFF;
        record->callbacks[bit] = lpfnEventProc;
        record->callbackValues[bit] = dwParam;
    }
    return 0;
}

extern "C" BOOL WINAPI InetProcessEvents(SOCKET hSocket, DWORD dwMilliseconds)
{
    SocketRecord *record = nullptr;
    if (hSocket != INVALID_SOCKET && !(record = FindSocketRecord(hSocket, TRUE)))
        return FALSE;
    if (dwMilliseconds == INFINITE) {
        InetSetLastError(LN_ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!record) {
        DispatchOneMessage(nullptr);
    } else {
        if (record->notifyWindow)
            DispatchOneMessage(record->notifyWindow);
        /* The message just handled may have released the handle. */
        DWORD saved = InetGetLastError();
        record = FindSocketRecord(hSocket, TRUE);
        if (!record)
            InetSetLastError(saved);
        else if (record->eventWindow)
            DispatchOneMessage(record->eventWindow);
    }
    Sleep(dwMilliseconds);
    return TRUE;
}

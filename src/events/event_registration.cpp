/*
 * event_registration.cpp - how an application hears of a handle's events: an event window
 * and message, callbacks per event, or nothing; and the processing of notifications for a
 * thread without a message loop of its own.
 */
#include "events/events.h"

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
    if (record->events.ownWindow && IsWindow(record->events.ownWindow))
        return record->events.ownWindow;
    HINSTANCE instance = GetLibraryModule();
    if (!instance)
        instance = GetModuleHandleA(nullptr);
    record->events.ownWindow = PlatCreateWindowExA(0, GetEventWindowClassName(), "", 0, 0, 0, 0, 0,
                                                   nullptr, nullptr, instance, nullptr);
    return record->events.ownWindow;
}

INT EnableSocketEvents(SOCKET hSocket, SocketRecord *record, HWND hEventWnd, UINT uEventMsg,
                       DWORD dwEventMask)
{
    if (!hEventWnd)
        return DisableSocketEvents(hSocket, record);
    if (!IsWindow(hEventWnd) || uEventMsg < WM_USER) {
        SetLastLibraryError(LN_ERROR_INVALID_PARAMETER);
        return INET_ERROR;
    }
    /* Events are sent to the window from the owner thread: a window of another thread
     * would make every delivery a cross-thread call. Checked here too, since a handle that
     * needs no notification window never reaches the check of SelectSocketEvents. */
    if (GetWindowThreadProcessId(hEventWnd, nullptr) != record->ownerThread) {
        SetLastLibraryError(LN_ERROR_NOT_HANDLE_OWNER);
        return INET_ERROR;
    }
    /* A handle that has a notification window keeps it; events may then be sent to
     * another window than the one the notifications arrive at. */
    if (!record->events.notifyWindow && (dwEventMask & kProviderBackedEvents) &&
        SelectSocketEvents(hSocket, hEventWnd, PROVIDER_NOTIFY_MESSAGE) == INET_ERROR)
        return INET_ERROR;
    record->events.eventWindow = hEventWnd;
    record->events.eventMessage = uEventMsg;
    record->events.mask = dwEventMask;
    return 0;
}

INT DisableSocketEvents(SOCKET hSocket, SocketRecord *record)
{
    if (SelectSocketEvents(hSocket, nullptr, 0) == INET_ERROR)
        return INET_ERROR;
    EventState &events = record->events;
    ZeroMemory(events.callbacks, sizeof(events.callbacks));
    ZeroMemory(events.callbackValues, sizeof(events.callbackValues));
    events.eventWindow = nullptr;
    events.eventMessage = 0;
    events.mask = 0;
    events.deliveredOnce = 0;
    events.pendingEvents = 0;
    /* Without a window a freeze can no longer be thawed (thawing needs the window to
     * re-post to), so it ends here rather than outliving the events it held back. */
    ClearRecordFlag(record, RECORD_FROZEN);
    ClearRecordFlag(record, RECORD_THREAD_FROZEN);
    return 0;
}

BOOL StartHandleEvents(SOCKET hSocket, HWND hEventWnd, UINT uEventMsg)
{
    SocketRecord *record = FindSocketRecord(hSocket, TRUE);
    if (!record)
        return FALSE;
    /* Without a window, switching the events off is all there is to do: it puts the socket
     * into blocking mode once. */
    if (!hEventWnd)
        return DisableSocketEvents(hSocket, record) == 0;
    return SelectSocketEvents(hSocket, hEventWnd, PROVIDER_NOTIFY_MESSAGE) == 0 &&
           EnableSocketEvents(hSocket, record, hEventWnd, uEventMsg, ALL_EVENTS) == 0;
}

extern "C" INT WINAPI InetEnableEvents(SOCKET hSocket, HWND hEventWnd, UINT uEventMsg)
{
    SocketRecord *record = FindSocketRecord(hSocket, TRUE);
    if (!record)
        return INET_ERROR;
    return EnableSocketEvents(hSocket, record, hEventWnd, uEventMsg, ALL_EVENTS);
}

extern "C" INT WINAPI InetEnableEventsEx(SOCKET hSocket, HWND hEventWnd, UINT uEventMsg,
                                         DWORD dwEventMask)
{
    SocketRecord *record = FindSocketRecord(hSocket, TRUE);
    if (!record)
        return INET_ERROR;
    return EnableSocketEvents(hSocket, record, hEventWnd, uEventMsg, dwEventMask);
}

extern "C" INT WINAPI InetDisableEvents(SOCKET hSocket)
{
    SocketRecord *record = FindSocketRecord(hSocket, TRUE);
    if (!record)
        return INET_ERROR;
    return DisableSocketEvents(hSocket, record);
}

extern "C" INT WINAPI InetRegisterEvent(SOCKET hSocket, UINT nEventId, INETEVENTPROC lpfnEventProc,
                                        DWORD dwParam)
{
    SocketRecord *record = FindSocketRecord(hSocket, TRUE);
    if (!record)
        return INET_ERROR;
    /* Callbacks for provider events need notifications: the handle's own hidden window
     * receives them, and the application messages, which it ignores. */
    if (!record->events.eventWindow && (nEventId & kProviderBackedEvents) &&
        EnableSocketEvents(hSocket, record, CreateNotificationWindow(hSocket),
                           HIDDEN_WINDOW_MESSAGE, ALL_EVENTS) == INET_ERROR)
        return INET_ERROR;
    for (INT bit = 0; bit < EVENT_KIND_COUNT; bit++) {
        if (!(nEventId & (1u << bit)))
            continue;
        record->events.mask |= nEventId & ((1u << EVENT_KIND_COUNT) - 1);
        record->events.callbacks[bit] = lpfnEventProc;
        record->events.callbackValues[bit] = dwParam;
    }
    return 0;
}

extern "C" BOOL WINAPI InetProcessEvents(SOCKET hSocket, DWORD dwMilliseconds)
{
    SocketRecord *record = nullptr;
    if (hSocket != INVALID_SOCKET && !(record = FindSocketRecord(hSocket, TRUE)))
        return FALSE;
    if (dwMilliseconds == INFINITE) {
        SetLastLibraryError(LN_ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!record) {
        DispatchOneMessage(nullptr);
    } else {
        DWORD serial = record->serial;
        if (record->events.notifyWindow)
            DispatchOneMessage(record->events.notifyWindow);
        /* The message just handled may have released the handle. */
        record = FindRecordAgain(hSocket, serial);
        if (record && record->events.eventWindow)
            DispatchOneMessage(record->events.eventWindow);
    }
    Sleep(dwMilliseconds);
    return TRUE;
}

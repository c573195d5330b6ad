/*
 * events.h - event windows and the delivery of socket events, as the other parts use them.
 */
#ifndef CORVNET_EVENTS_H
#define CORVNET_EVENTS_H

#include "core/internal.h"

/* An event mask with every event enabled. */
#define ALL_EVENTS 0xFFFFFFFF

BOOL RegisterEventWindowClass(HINSTANCE hModule);
LPCSTR GetEventWindowClassName();
/* Attaches the handle to a window of its owner thread, subclassing the window on first use,
 * or detaches it with hWnd null. FALSE with the error recorded. */
BOOL AttachEventWindow(SOCKET hSocket, HWND hWnd);
/* Detaches a record from its notification window without looking it up (one that has left
 * the table on its way out). */
VOID DetachRecordWindow(SocketRecord *record);
/* The handle's own hidden window goes with it (a release, a handle given away). Only its
 * thread may destroy it; from another thread it is asked to close, which its default
 * handling turns into that. */
VOID DestroyOwnWindow(SocketRecord *record);
/* Routes the provider's notifications for the handle to the window as uMsg (non-blocking
 * mode), or cancels them and puts the socket back into blocking mode with hWnd null.
 * 0, or INET_ERROR with the error recorded. */
INT SelectSocketEvents(SOCKET hSocket, HWND hWnd, UINT uMsg);
/* Gives the handle the application's event window, message and mask (switching the provider's
 * notifications on when the mask needs them), or switches its events off with hEventWnd null.
 * 0, or INET_ERROR with the error recorded. */
INT EnableSocketEvents(SOCKET hSocket, SocketRecord *record, HWND hEventWnd, UINT uEventMsg,
                       DWORD dwEventMask);
/* Switches the handle's events off: notification, window, callbacks and freezes. */
INT DisableSocketEvents(SOCKET hSocket, SocketRecord *record);
/* What a new handle does with the caller's window: notification routed to it and every event
 * enabled, or, without one, notification off and the socket in blocking mode. FALSE with the
 * error recorded. */
BOOL StartHandleEvents(SOCKET hSocket, HWND hEventWnd, UINT uEventMsg);
LRESULT CALLBACK EventWindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
/* Delivers one library event: its callback, then the application message. Returns the
 * window's answer or 0; -1 for an unknown handle. */
LRESULT DispatchSocketEvent(SOCKET hSocket, UINT nEventId, DWORD dwError);
/* The end of an asynchronous connect, once the connection (through any proxy) stands or
 * failed with dwError: the secure handshake and certificate check, the connected state,
 * INET_EVENT_CONNECT, and the release of a handle whose connect failed. */
VOID FinishAsyncConnect(SOCKET hSocket, SocketRecord *record, DWORD dwError);
/* Posts an event to be delivered later through the handle's windows. */
BOOL PostSocketEvent(SOCKET hSocket, UINT nEventId, DWORD dwError);
/* Freezes or thaws the calling thread's other handles around the processing of one. */
INT FreezeThreadEvents(SOCKET hSocket, BOOL bFreeze);
/* Whether the handle's events are frozen: by the application, inside its own delivery, or by
 * a freeze of its thread. */
BOOL RecordEventsFrozen(SOCKET hSocket, const SocketRecord *record);
/* Holds the events of an event-driven handle for the length of a line or stream call, which
 * keeps its registration and waits on would-block (RECORD_EVENTS_HELD); TRUE when this call
 * took the hold, *lpFroze TRUE when it also froze the handle. Releasing drops the write
 * notifications the call's own sends earned and, after a freeze of its own, posts the rest
 * again as a thaw does. */
BOOL HoldSocketEvents(SOCKET hSocket, SocketRecord *record, BOOL *lpFroze);
VOID ReleaseSocketEvents(SOCKET hSocket, SocketRecord *record, BOOL bThaw);
/* Gives every subclassed window its previous procedure back and empties the table. */
VOID RestoreEventWindows();
/* What a subsystem above does with the provider notifications of a handle marked
 * RECORD_HANDSHAKING or RECORD_OUTPUT_PENDING: TRUE when it took the notification, FALSE to
 * have it delivered. */
typedef BOOL (*NotificationHook)(SOCKET hSocket, SocketRecord *record, WORD wEvent, WORD wError);
VOID SetSecureNotificationHook(NotificationHook hook);
/* The handle's own hidden window of the library's class, made on first use. */
HWND CreateNotificationWindow(SOCKET hSocket);

#endif

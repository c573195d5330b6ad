/*
 * event_handshake.cpp - the handshake of an event-driven handle, run by its notifications
 * instead of inside the accept or the connect's completion: a caller that sends half a
 * hello, or nothing, or a server that never answers, then holds only its own handle, never
 * the thread that serves the others.
 *
 * Each read notification receives what the socket has (without waiting) into the handle's
 * encrypted input and goes on with the exchange as far as that input allows; the end, a
 * completed context or the handshake's error, is delivered as INET_EVENT_SECURE. A timer of
 * the owner thread ends a handshake that takes longer than the handle's timeout.
 */
#include "events/events.h"
#include "secure/secure.h"

#define EVENT_HANDSHAKE_DEFAULT_SECONDS 60

/* A running handshake's timer, and whose it is. */
struct HandshakeTimer {
    UINT_PTR timer;
    SOCKET socket;
    DWORD serial;
    HandshakeTimer *next;
};

static HandshakeTimer *g_timers; /* under the library lock */

static VOID CALLBACK HandshakeTimedOut(HWND, UINT, UINT_PTR idEvent, DWORD);

/* Takes the entry of a timer (by id), or of a record (by socket and serial), out of the
 * list; null when there is none. */
static HandshakeTimer *TakeTimer(UINT_PTR timer, SOCKET hSocket, DWORD serial)
{
    LibraryLock lock;
    for (HandshakeTimer **at = &g_timers; *at; at = &(*at)->next) {
        HandshakeTimer *entry = *at;
        if (timer ? entry->timer == timer : entry->socket == hSocket && entry->serial == serial) {
            *at = entry->next;
            return entry;
        }
    }
    return nullptr;
}

static BOOL ArmTimer(SOCKET hSocket, const SocketRecord *record)
{
    auto *entry = static_cast<HandshakeTimer *>(LibAlloc(sizeof(HandshakeTimer)));
    UINT seconds = record->timeout ? record->timeout : EVENT_HANDSHAKE_DEFAULT_SECONDS;
    UINT_PTR timer = entry ? SetTimer(nullptr, 0, seconds * 1000, HandshakeTimedOut) : 0;
    if (!timer) {
        LibFree(entry);
        SetLastLibraryError(LN_ERROR_OUT_OF_MEMORY);
        return FALSE;
    }
    *entry = {timer, hSocket, record->serial, nullptr};
    LibraryLock lock;
    entry->next = g_timers;
    g_timers = entry;
    return TRUE;
}

/* Stops the timer of the record's handshake and forgets it. A timer of another thread
 * cannot be stopped from there: it finds no entry when it fires, and stops itself. */
static VOID StopTimer(SOCKET hSocket, DWORD serial)
{
    if (HandshakeTimer *entry = TakeTimer(0, hSocket, serial)) {
        KillTimer(nullptr, entry->timer);
        LibFree(entry);
    }
}

/* Ends the handshake of the record with that serial: its timer stopped, the error kept (0
 * for a completed context), the end delivered, and the data that came with the last message
 * announced. */
static VOID FinishEventHandshake(SOCKET hSocket, DWORD serial, DWORD dwError)
{
    SocketRecord *record = FindRecordAgain(hSocket, serial);
    if (!record || !HasRecordFlag(record, RECORD_HANDSHAKING))
        return;
    ClearRecordFlag(record, RECORD_HANDSHAKING);
    StopTimer(hSocket, serial);
    SecureState *secure = record->secure;
    if (secure)
        secure->handshakeError = dwError;
    BOOL dataCame = !dwError && secure && secure->undecryptedCount > 0;
    TracePrintf(TRACE_INFO, "Handshake by events %s (error 0x%08lX)",
                dwError ? "failed" : "completed", static_cast<unsigned long>(dwError));
    DispatchSocketEvent(hSocket, INET_EVENT_SECURE, dwError);
    if (dataCame && FindRecordAgain(hSocket, serial))
        PostSocketEvent(hSocket, INET_EVENT_READ, 0);
}

static VOID CALLBACK HandshakeTimedOut(HWND, UINT, UINT_PTR idEvent, DWORD)
{
    KillTimer(nullptr, idEvent);
    HandshakeTimer *entry = TakeTimer(idEvent, INVALID_SOCKET, 0);
    if (!entry)
        return;
    SOCKET hSocket = entry->socket;
    DWORD serial = entry->serial;
    LibFree(entry);
    FinishEventHandshake(hSocket, serial, LN_ERROR_OPERATION_TIMEOUT);
}

/* What the socket has now, added to the handle's encrypted input: the count (0 when nothing
 * waits), or -1 with the error when the peer closed, the receive failed or the handle went. */
static INT ReceiveAvailable(SOCKET hSocket, SocketRecord *record, DWORD *lpError)
{
    SecureState *secure = record->secure;
    /* A handshake message longer than the input holds: the input grows (to its limit). */
    if (secure->undecryptedCount >= secure->inputCapacity &&
        !ReserveSecureInput(secure, secure->inputCapacity * 2)) {
        *lpError = GetLastLibraryError();
        return -1;
    }
    BOOL gone = FALSE;
    INT received = ReceiveRecordBytes(hSocket, record->serial, secure, &gone);
    if (received > 0)
        return received;
    *lpError = received == 0 ? LN_ERROR_CONNECTION_CLOSED : GetLastLibraryError();
    if (!gone && received < 0 && *lpError == MapErrorCode(WSAEWOULDBLOCK))
        return 0;
    return -1;
}

/* A completed client context: the server's certificate judged as a blocking connect judges
 * it. 0 or the error. */
static DWORD CheckClientEnd(SOCKET hSocket)
{
    if (VerifyServerCertificate(hSocket))
        return 0;
    DWORD error = GetLastLibraryError();
    return error ? error : LN_ERROR_SECURITY_CERTIFICATE;
}

/* Goes on with the exchange over what the socket has. */
static VOID StepEventHandshake(SOCKET hSocket, SocketRecord *record)
{
    DWORD serial = record->serial;
    BOOL server = !HasRecordFlag(record, RECORD_OUTBOUND);
    SecureState *secure = record->secure;
    DWORD error = 0;
    if (!secure) {
        FinishEventHandshake(hSocket, serial, LN_ERROR_SECURITY_CONTEXT);
        return;
    }
    if (ReceiveAvailable(hSocket, record, &error) < 0) {
        FinishEventHandshake(hSocket, serial, error);
        return;
    }
    /* As many calls as the input held allows; each consumes a message or says it needs
     * more. */
    for (int calls = 0; calls < 16 && secure->undecryptedCount > 0; calls++) {
        BOOL first = server && !(secure->context.dwLower || secure->context.dwUpper);
        SecBuffer out, extra;
        ULONG attributes;
        DWORD held = secure->undecryptedCount;
        SECURITY_STATUS status =
            CallHandshake(record, secure, server, &first, secure->encryptedInput, held, &out,
                          &extra, &attributes);
        BOOL sent = HandOnToken(hSocket, server, status, attributes, &out);
        if (!(record = FindRecordAgain(hSocket, serial)))
            return;
        if (status == SEC_E_INCOMPLETE_MESSAGE)
            return;
        if (!server && status == SEC_I_INCOMPLETE_CREDENTIALS) {
            /* The server asks for a certificate: the call goes on with the same input. */
            SelectClientCertificate(hSocket);
            continue;
        }
        if (status == SEC_E_OK) {
            BOOL ready = sent && KeepHandshakeExtra(secure, &extra, secure->encryptedInput, held) &&
                         QueryStreamSizes(secure);
            DWORD error = !ready ? LN_ERROR_SECURITY_CONTEXT : server ? 0 : CheckClientEnd(hSocket);
            FinishEventHandshake(hSocket, serial, error);
            return;
        }
        if (FAILED(status) || !sent) {
            FinishEventHandshake(hSocket, serial, LN_ERROR_SECURITY_CONTEXT);
            return;
        }
        secure->undecryptedCount = KeepUnconsumed(secure->encryptedInput, held, &extra);
    }
}

/* Marks the handle as in a handshake by events, with its timer armed, and has its first
 * step run: what the peer sent may be here already, with no notification to come for it. */
static BOOL MarkHandshaking(SOCKET hSocket)
{
    SocketRecord *record = FindSocketRecord(hSocket, TRUE);
    if (!record)
        return FALSE;
    SetRecordFlag(record, RECORD_HANDSHAKING);
    if (!ArmTimer(hSocket, record)) {
        ClearRecordFlag(record, RECORD_HANDSHAKING);
        return FALSE;
    }
    PostSocketEvent(hSocket, INET_EVENT_READ, 0);
    return TRUE;
}

BOOL StartEventHandshake(SOCKET hSocket, HWND hEventWnd, UINT uEventMsg)
{
    SocketRecord *record = FindSocketRecord(hSocket, TRUE);
    SecureState *secure = record ? CreateSecureState(hSocket) : nullptr;
    if (!secure)
        return FALSE;
    /* Notification first, so that nothing the caller sends is missed; the hidden window
     * serves callbacks registered later. */
    BOOL notified = hEventWnd
                        ? StartHandleEvents(hSocket, hEventWnd, uEventMsg)
                        : EnableSocketEvents(hSocket, record, CreateNotificationWindow(hSocket),
                                             HIDDEN_WINDOW_MESSAGE, ALL_EVENTS) == 0;
    return notified && MarkHandshaking(hSocket);
}

BOOL StartClientEventHandshake(SOCKET hSocket)
{
    return BeginClientHandshake(hSocket) && MarkHandshaking(hSocket);
}

BOOL TakeHandshakeNotification(SOCKET hSocket, SocketRecord *record, WORD wEvent, WORD wError)
{
    switch (wEvent) {
    case FD_READ:
        if (wError)
            FinishEventHandshake(hSocket, record->serial, LN_ERROR_BASE + wError);
        else
            StepEventHandshake(hSocket, record);
        return TRUE;
    case FD_CLOSE: {
        /* The end of the handshake first, then the disconnect as usual, unless the end's
         * delivery released the handle. */
        DWORD serial = record->serial;
        FinishEventHandshake(hSocket, serial, LN_ERROR_CONNECTION_CLOSED);
        return FindRecordAgain(hSocket, serial) == nullptr;
    }
    default: return TRUE;
    }
}

VOID EndRecordHandshake(SocketRecord *record)
{
    if (!HasRecordFlag(record, RECORD_HANDSHAKING))
        return;
    ClearRecordFlag(record, RECORD_HANDSHAKING);
    StopTimer(record->socket, record->serial);
}

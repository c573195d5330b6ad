/*
 * line_io.cpp - CR LF lines on a TCP handle, for the text protocols: InetReadLine takes one
 * line out of the handle's stream block (reading ahead into it), InetWriteLine sends a
 * string and CR LF.
 *
 * Both wait whatever the handle's mode: an event-driven handle has its events held for the
 * call (PauseNotification), so that its reads and writes wait with the handle's timeout, and
 * let go afterwards.
 */
#include "events/events.h"
#include "transfer/transfer.h"

/* The longest line that is sent together with its CR LF, from the stack. */
#define LINE_JOIN_SIZE 2048

/* The W forms convert through a buffer on the stack up to this size, the heap above. */
#define LINE_STACK_BUFFER 1024

/* A stream transfer owns the handle's data until it ends: a line must not cut into it. */
static BOOL StreamRunning(const SocketRecord *record)
{
    return record->stream && (record->stream->flags & STREAM_FLAG_BUSY);
}

/* Takes held bytes up to the LF, the end of what is held or a full buffer (size counts the
 * terminator); CR and NUL go wherever they stand. TRUE when the LF was taken. */
static BOOL TakeHeldLine(StreamBlock *block, LPSTR lpszBuffer, INT size, INT *lpStored)
{
    const BYTE *next = block->data + block->position;
    DWORD held = block->count, taken = 0;
    INT stored = *lpStored;
    BOOL complete = FALSE;
    while (taken < held && stored < size - 1) {
        BYTE b = next[taken++];
        if (b == '\n') {
            complete = TRUE;
            break;
        }
        if (b != '\r' && b != 0)
            lpszBuffer[stored++] = static_cast<CHAR>(b);
    }
    block->position += taken;
    block->count -= taken;
    *lpStored = stored;
    return complete;
}

/* The end of a line read: the text ended and counted, and an event-driven application told
 * of bytes already taken off the socket, which the provider will not tell it of. */
static BOOL EndLineRead(SOCKET hSocket, SocketRecord *record, LPSTR lpszBuffer, INT stored,
                        LPINT lpnLength, DWORD dwError)
{
    lpszBuffer[stored] = 0;
    *lpnLength = stored;
    if (record && record->events.notifyWindow && StreamBytesWaiting(record) > 0)
        PostSocketEvent(hSocket, INET_EVENT_READ, 0);
    SetLastLibraryError(dwError);
    return dwError == 0;
}

extern "C" BOOL WINAPI InetReadLineA(SOCKET hSocket, LPSTR lpszBuffer, LPINT lpnLength)
{
    SocketRecord *record = FindSocketRecord(hSocket, TRUE);
    if (!record)
        return FALSE;
    if (!lpszBuffer || !lpnLength || *lpnLength < 1) {
        SetLastLibraryError(LN_ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (record->protocol != IPPROTO_TCP) {
        SetLastLibraryError(LN_ERROR_PROTOCOL_NOT_SUPPORTED);
        return FALSE;
    }
    if (!record->stream && !CreateStreamBlock(hSocket, STREAM_BLOCK_CAPACITY))
        return FALSE;
    if (StreamRunning(record)) {
        SetLastLibraryError(LN_ERROR_OPERATION_IN_PROGRESS);
        return FALSE;
    }
    INT size = *lpnLength;
    *lpnLength = 0;
    /* A line already held, or one that fills the buffer, needs no receive: nothing waits
     * and nothing is dispatched, so the record stays as it is. */
    INT stored = 0;
    StreamBlock *held = record->stream;
    DWORD from = held->position;
    BOOL complete = TakeHeldLine(held, lpszBuffer, size, &stored);
    if (complete || stored >= size - 1)
        return EndLineRead(hSocket, record, lpszBuffer, stored, lpnLength, 0);

    DWORD serial = record->serial;
    NotificationPause pause;
    if (!PauseNotification(hSocket, &pause)) {
        /* Nothing is taken by a call that fails before it reads: the bytes go back. */
        held->count += held->position - from;
        held->position = from;
        lpszBuffer[0] = 0;
        return FALSE;
    }
    DWORD error = 0;
    while (!complete && stored < size - 1) {
        StreamBlock *block = record->stream;
        if (block->count == 0) {
            INT received = ReadSocketData(hSocket, record, block->data, block->capacity);
            error = received < 0 ? GetLastLibraryError() : 0;
            if (!(record = FindRecordAgain(hSocket, serial))) {
                /* Released while the read waited. */
                lpszBuffer[stored] = 0;
                *lpnLength = stored;
                SetLastLibraryError(error ? error : LN_ERROR_INVALID_HANDLE);
                return FALSE;
            }
            if (received == 0) {
                if (stored == 0)
                    error = LN_ERROR_CONNECTION_CLOSED;
                break;
            }
            if (received < 0)
                break;
            block = record->stream;
            block->count = static_cast<DWORD>(received);
            block->position = 0;
        }
        complete = TakeHeldLine(block, lpszBuffer, size, &stored);
    }
    if (!ResumeNotification(&pause)) {
        lpszBuffer[stored] = 0;
        *lpnLength = stored;
        return FALSE;
    }
    return EndLineRead(hSocket, FindRecordAgain(hSocket, serial), lpszBuffer, stored, lpnLength,
                       error);
}

extern "C" BOOL WINAPI InetReadLineW(SOCKET hSocket, LPWSTR lpszBuffer, LPINT lpnLength)
{
    if (!lpszBuffer || !lpnLength || *lpnLength < 1) {
        SetLastLibraryError(LN_ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    INT size = *lpnLength;
    CHAR local[LINE_STACK_BUFFER];
    LPSTR ansi = size <= LINE_STACK_BUFFER ? local : static_cast<LPSTR>(LibAlloc(size));
    if (!ansi) {
        SetLastLibraryError(LN_ERROR_OUT_OF_MEMORY);
        return FALSE;
    }
    INT count = size;
    BOOL ok = InetReadLineA(hSocket, ansi, &count);
    /* The A form sets the count below the size once it has begun reading; before that the
     * caller's buffer stays as it was. */
    if (count < size) {
        StoreWideResult(lpszBuffer, size, ansi);
        *lpnLength = count;
    }
    if (ansi != local)
        LibFree(ansi);
    return ok;
}

extern "C" BOOL WINAPI InetWriteLineA(SOCKET hSocket, LPCSTR lpszBuffer, LPINT lpnLength)
{
    SocketRecord *record = FindSocketRecord(hSocket, TRUE);
    if (!record)
        return FALSE;
    if (record->protocol != IPPROTO_TCP) {
        SetLastLibraryError(LN_ERROR_PROTOCOL_NOT_SUPPORTED);
        return FALSE;
    }
    /* A line sent now would land in the middle of a write stream's data. */
    if (StreamRunning(record)) {
        SetLastLibraryError(LN_ERROR_OPERATION_IN_PROGRESS);
        return FALSE;
    }
    DWORD length = lpszBuffer ? static_cast<DWORD>(lstrlenA(lpszBuffer)) : 0;
    if (lpnLength)
        *lpnLength = 0;
    NotificationPause pause;
    if (!PauseNotification(hSocket, &pause))
        return FALSE;

    /* Short sends are resumed, the CR LF's included: a line goes out whole or the call
     * fails. A line of usual length goes with its CR LF in one send (over a secure handle,
     * one record). */
    DWORD sent = 0, count = 0;
    BOOL ok;
    CHAR joined[LINE_JOIN_SIZE];
    if (length <= sizeof(joined) - 2) {
        CopyMemory(joined, lpszBuffer, length);
        joined[length] = '\r';
        joined[length + 1] = '\n';
        ok = SendAllSocketData(hSocket, joined, length + 2, &count);
    } else {
        ok = SendAllSocketData(hSocket, lpszBuffer, length, &sent);
        count += sent;
        if (ok) {
            ok = SendAllSocketData(hSocket, "\r\n", 2, &sent);
            count += sent;
        }
    }
    DWORD error = ok ? 0 : GetLastLibraryError();
    if (lpnLength)
        *lpnLength = static_cast<INT>(count);

    if (!ResumeNotification(&pause))
        return FALSE;
    SetLastLibraryError(error);
    return ok;
}

extern "C" BOOL WINAPI InetWriteLineW(SOCKET hSocket, LPCWSTR lpszBuffer, LPINT lpnLength)
{
    AnsiArg text(lpszBuffer);
    if (!text.ok())
        return FALSE;
    return InetWriteLineA(hSocket, text.get(), lpnLength);
}

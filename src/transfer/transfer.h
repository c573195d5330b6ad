/*
 * transfer.h - data transfer as the other parts see it: the stream block, a handle's
 * read-ahead buffer with the figures of its current or last stream transfer.
 */
#ifndef CORVNET_TRANSFER_H
#define CORVNET_TRANSFER_H

#include "core/internal.h"

/* The read-ahead block of lines and streams, and the chunk they send in: a socket's window,
 * so that a receive or a send moves what loopback or a link has ready at once. */
#define STREAM_BLOCK_CAPACITY 65536

struct StreamBlock {
    DWORD capacity;
    DWORD count;
    DWORD position;
    DWORD flags;
    DWORD startTime;
    DWORD endTime;
    DWORD streamSize;
    DWORD copied;
    DWORD streamError;
    BYTE data[1]; /* capacity bytes */
};
#define STREAM_FLAG_READ 0x1
#define STREAM_FLAG_WRITE 0x2
#define STREAM_FLAG_BUSY 0x4
#define STREAM_FLAG_OWES_LF 0x8

/* Makes the handle's stream block with a data area of cbCapacity bytes; 1 or 0. */
INT CreateStreamBlock(SOCKET hSocket, DWORD cbCapacity);

/* InetRead and InetWrite after their argument checks, for the line and stream functions:
 * one transfer (bytes held in the stream block first, for a read), its count, 0 at the
 * peer's end, or INET_ERROR with the error recorded. */
INT ReadSocketData(SOCKET hSocket, SocketRecord *record, LPVOID lpBuffer, INT cbBuffer);
INT WriteSocketData(SOCKET hSocket, SocketRecord *record, LPCVOID lpBuffer, INT cbBuffer);

/* Sends all cbBuffer bytes, resuming after every short send, until they are sent or a send
 * fails. *lpdwSent (may be null) gets the bytes sent either way. TRUE when all went, FALSE
 * with the error recorded. */
BOOL SendAllSocketData(SOCKET hSocket, LPCVOID lpBuffer, DWORD cbBuffer, LPDWORD lpdwSent);

/* A handle's events, held for the length of a line or stream call so that its reads and
 * writes wait with the handle's timeout, then let go. A clear-text handle keeps its provider
 * registration and non-blocking mode, and waits only on would-block; a secure one has its
 * notifications switched off and the socket in blocking mode, as its records need. */
struct NotificationPause {
    SOCKET socket;
    DWORD serial;
    HWND window; /* switched off: the window to switch back to; null when none */
    UINT message;
    BOOL held;  /* the events were held (RECORD_EVENTS_HELD) */
    BOOL froze; /* and the handle frozen by the hold */
};
/* Holds them when the handle has a notification window. FALSE with the error recorded (the
 * handle is as it was). */
BOOL PauseNotification(SOCKET hSocket, NotificationPause *pause);
/* Lets them go as they were. FALSE with the error recorded. */
BOOL ResumeNotification(const NotificationPause *pause);

/* Bytes read ahead and not yet handed out. */
inline DWORD StreamBytesWaiting(const SocketRecord *record)
{
    return record->stream ? record->stream->count : 0;
}

#endif

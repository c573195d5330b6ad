/*
 * transfer.h - data transfer as the other parts see it: the stream block, a handle's
 * read-ahead buffer with the figures of its current or last stream transfer.
 */
#ifndef CORVNET_TRANSFER_H
#define CORVNET_TRANSFER_H

#include "core/internal.h"

#define STREAM_BLOCK_CAPACITY 4096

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

/* Bytes read ahead and not yet handed out. */
inline DWORD StreamBytesWaiting(const SocketRecord *record)
{
    return record->stream ? record->stream->count : 0;
}

#endif

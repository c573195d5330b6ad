/*
 * streams.cpp - whole bodies of data over a TCP handle in one call: InetReadStream into
 * caller memory, a growing global memory block, a file or another handle; InetWriteStream
 * from the same four kinds; InetStoreStream into a named file; InetGetStreamInfo for the
 * figures, from any thread.
 *
 * A stream waits as a blocking call does (the handle's events held for the call, as for
 * lines), in chunks of one stream block, and between chunks dispatches one window message of
 * the thread and yields, so that the application's interface stays alive. Progress events go out at
 * the start, at most every 250 ms and at a successful end. The reader takes its bytes through the
 * stream block, so what arrives beyond the stream's end stays there for the next read.
 */
#include "events/events.h"
#include "secure/secure.h"
#include "transfer/marker_search.h"
#include "transfer/transfer.h"
#include <stddef.h>

#define STREAM_KIND_MASK 0xFF
#define PROGRESS_INTERVAL_MS 250
/* Markers up to this length keep their search table on the stack. */
#define MARKER_STACK_LENGTH 64

/* What the frame shared by the reader and the writer carries from start to end. */
struct StreamRun {
    NotificationPause pause;
    DWORD lastProgress; /* GetTickCount of the last progress event */
    DWORD lastLook;     /* GetTickCount of the last look at the thread's messages */
    DWORD serial;       /* the record the stream runs on, for looking it up again */
};

/* How often a stream looks at the thread's messages: a look costs tens of microseconds
 * under Wine, as much as a chunk's transfer. */
#define STREAM_LOOK_INTERVAL_MS 50

/* The checks every stream makes before it touches its buffer or file: a TCP handle, no
 * stream running on it, and for a reader a peer that has not closed. */
static BOOL StreamAllowed(const SocketRecord *record, BOOL bReader)
{
    DWORD error = 0;
    if (record->protocol != IPPROTO_TCP)
        error = LN_ERROR_PROTOCOL_NOT_SUPPORTED;
    else if (record->stream && (record->stream->flags & STREAM_FLAG_BUSY))
        error = LN_ERROR_OPERATION_IN_PROGRESS;
    else if (bReader && HasRecordFlag(record, RECORD_PEER_CLOSED))
        error = LN_ERROR_CONNECTION_CLOSED;
    if (error)
        SetLastLibraryError(error);
    return error == 0;
}

/* The first steps of the reader and the writer: the handle, the buffer and the length
 * (taken into *lpdwValue, 0 stored in its place), the checks of StreamAllowed. The record,
 * or null with the error recorded. */
static SocketRecord *TakeStreamArguments(SOCKET hSocket, LPVOID lpvBuffer, LPDWORD lpdwLength,
                                         BOOL bReader, LPDWORD lpdwValue)
{
    SocketRecord *record = FindSocketRecord(hSocket, TRUE);
    if (!record)
        return nullptr;
    if (!lpvBuffer || !lpdwLength) {
        SetLastLibraryError(lpvBuffer ? LN_ERROR_INVALID_PARAMETER : LN_ERROR_INVALID_BUFFER);
        return nullptr;
    }
    *lpdwValue = *lpdwLength;
    *lpdwLength = 0;
    return StreamAllowed(record, bReader) ? record : nullptr;
}

/* The start of a stream: its block, notification off, the figures reset, the first
 * progress event. FALSE with the error recorded. */
static BOOL BeginStream(SOCKET hSocket, DWORD dwAnnounced, DWORD dwMode, StreamRun *run)
{
    SocketRecord *record = FindSocketRecord(hSocket, TRUE);
    if (!record)
        return FALSE;
    if (!record->stream && !CreateStreamBlock(hSocket, STREAM_BLOCK_CAPACITY))
        return FALSE;
    if (record->stream->flags & STREAM_FLAG_BUSY) {
        SetLastLibraryError(LN_ERROR_OPERATION_IN_PROGRESS);
        return FALSE;
    }
    if (!PauseNotification(hSocket, &run->pause))
        return FALSE;
    run->serial = record->serial;
    StreamBlock *block = record->stream;
    /* A text stream that ended on the CR standing for a LF still owes that LF, which is the
     * next byte held: the next text stream delivers it as it is, or the CR would double. */
    DWORD owed = 0;
    if (dwMode == STREAM_FLAG_READ && (block->flags & STREAM_FLAG_OWES_LF) && block->count > 0 &&
        block->data[block->position] == '\n')
        owed = STREAM_FLAG_OWES_LF;
    {
        LibraryLock lock;
        block->startTime = GetTickCount();
        block->endTime = 0;
        block->streamSize = dwAnnounced;
        block->copied = 0;
        block->streamError = 0;
        block->flags = STREAM_FLAG_BUSY | dwMode | owed;
    }
    run->lastProgress = run->lastLook = GetTickCount();
    DispatchSocketEvent(hSocket, INET_EVENT_PROGRESS, 0);
    return TRUE;
}

/* Notifications of the stream's own handles that a look may take on the way to the thread's
 * next other message: they are only noted for later, and a stream whose peer reads slowly
 * earns one after every send that waited. */
#define STREAM_OWN_NOTIFICATIONS 64

/* Takes one message of the thread off its queue and dispatches it, the stream's own
 * handles' held notifications before it included. */
static VOID DispatchOneMessage(SOCKET hSocket)
{
    MSG msg;
    for (int own = 0; PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE); own++) {
        if (msg.message == WM_QUIT) {
            /* The application's own loop must still see it. */
            PostQuitMessage(static_cast<int>(msg.wParam));
            return;
        }
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
        if (msg.message != PROVIDER_NOTIFY_MESSAGE || static_cast<SOCKET>(msg.wParam) != hSocket ||
            own == STREAM_OWN_NOTIFICATIONS)
            return;
    }
}

/* Between chunks: every 50 ms one message of the thread dispatched and a yield, and a
 * progress event when the last is 250 ms old. Returns the record looked up again, null when
 * the handle went away meanwhile. */
static SocketRecord *PaceStream(SOCKET hSocket, StreamRun *run, DWORD dwCount)
{
    DWORD now = GetTickCount();
    if (now - run->lastLook >= STREAM_LOOK_INTERVAL_MS) {
        run->lastLook = now;
        DispatchOneMessage(hSocket);
        Sleep(0);
    }
    SocketRecord *record = FindRecordAgain(hSocket, run->serial);
    if (!record)
        return nullptr;
    now = GetTickCount();
    if (now - run->lastProgress > PROGRESS_INTERVAL_MS) {
        record->stream->copied = dwCount;
        run->lastProgress = now;
        DispatchSocketEvent(hSocket, INET_EVENT_PROGRESS, 0);
        record = FindRecordAgain(hSocket, run->serial);
    }
    return record;
}

/* The end of a stream: the count stored, the figures and error of the stream kept, the last
 * progress event after a success, notification back on. Returns 1, 0 with the error
 * recorded, or INET_ERROR when notification could not be switched back on. */
static INT EndStream(SOCKET hSocket, StreamRun *run, LPDWORD lpdwLength, DWORD dwCount,
                     DWORD dwError)
{
    *lpdwLength = dwCount;
    SocketRecord *record = FindRecordAgain(hSocket, run->serial);
    if (!record) {
        /* Released meanwhile: an abort's own error says more than the failed look-up. */
        SetLastLibraryError(dwError ? dwError : LN_ERROR_INVALID_HANDLE);
        return 0;
    }
    StreamBlock *block = record->stream;
    {
        LibraryLock lock;
        block->endTime = GetTickCount();
        block->copied = dwCount;
        block->streamSize = dwCount;
        block->streamError = dwError;
        block->flags &= ~STREAM_FLAG_BUSY;
    }
    if (dwError == 0)
        DispatchSocketEvent(hSocket, INET_EVENT_PROGRESS, 0);
    if (!ResumeNotification(&run->pause))
        return INET_ERROR;
    if (dwError != 0) {
        SetLastLibraryError(dwError);
        return 0;
    }
    return 1;
}

/* The other handle of a stream (the reader's destination, the writer's source) waits as the
 * stream's own does: in blocking mode for the stream's length. A handle that is unknown here
 * is left alone; it fails at its first use. */
static BOOL PauseOtherHandle(SOCKET hOther, NotificationPause *pause)
{
    pause->socket = hOther;
    pause->window = nullptr;
    DWORD saved = GetLastLibraryError();
    BOOL known = FindSocketRecord(hOther, TRUE) != nullptr;
    SetLastLibraryError(saved);
    if (!known)
        return TRUE;
    return PauseNotification(hOther, pause);
}

/* ---- The reader ------------------------------------------------------------------------ */

/* Where the reader delivers: the caller's memory, or a locked global block that either is the
 * result (growing) or stages bytes for a file or another handle. */
struct ReadTarget {
    DWORD kind;
    LPVOID destination; /* the file or the other handle, for those kinds */
    HGLOBAL global;
    LPBYTE area;
    DWORD size; /* bytes in the area */
    DWORD used; /* bytes stored in the area */
};

/* Empties a full staging area into the file or the other handle (every byte of it, however
 * short the sends). 0 or the error. */
static DWORD DrainStaging(ReadTarget *target)
{
    if (target->used == 0)
        return 0;
    DWORD error = 0;
    if (target->kind == INET_STREAM_FILE) {
        DWORD written = 0;
        if (!PlatWriteFile(static_cast<HANDLE>(target->destination), target->area, target->used,
                           &written, nullptr) ||
            written != target->used)
            error = LN_ERROR_FILE_WRITE_FAILED;
    } else if (!SendAllSocketData(reinterpret_cast<SOCKET>(target->destination), target->area,
                                  target->used, nullptr)) {
        error = GetLastLibraryError();
        if (error == 0)
            error = LN_ERROR_INVALID_HANDLE;
    }
    target->used = 0;
    return error;
}

/* Makes room for one delivery: a growing block grows by a chunk, a staging area is drained.
 * 0 or the error. */
static DWORD MakeRoom(ReadTarget *target)
{
    if (target->kind != INET_STREAM_HGLOBAL)
        return DrainStaging(target);
    /* Chunk by chunk at first (4096, 8192, 12288), then by half the block in whole chunks:
     * a block that grew by one chunk each time would be copied once per chunk, and a long
     * stream would take time in the square of its length. */
    DWORD step = (target->size / 2) & ~static_cast<DWORD>(STREAM_BLOCK_CAPACITY - 1);
    if (step < STREAM_BLOCK_CAPACITY)
        step = STREAM_BLOCK_CAPACITY;
    GlobalUnlock(target->global);
    HGLOBAL grown =
        target->size <= 0xFFFFFFFFUL - step
            ? PlatGlobalReAlloc(target->global, target->size + step, GMEM_MOVEABLE | GMEM_ZEROINIT)
            : nullptr;
    if (grown) {
        target->global = grown;
        target->size += step;
    }
    target->area = static_cast<LPBYTE>(PlatGlobalLock(target->global));
    return grown && target->area ? 0 : LN_ERROR_OUT_OF_MEMORY;
}

/* Prepares the output area of a kind; FALSE with LN_ERROR_OUT_OF_MEMORY. */
static BOOL OpenReadTarget(ReadTarget *target, LPVOID lpvBuffer, DWORD dwMaximum, BOOL bUnicode)
{
    target->used = 0;
    target->global = nullptr;
    if (target->kind == INET_STREAM_MEMORY) {
        target->area = static_cast<LPBYTE>(lpvBuffer);
        target->size = dwMaximum;
        return TRUE;
    }
    target->destination = lpvBuffer;
    if (target->kind == INET_STREAM_HGLOBAL) {
        target->size = dwMaximum == 0             ? STREAM_BLOCK_CAPACITY
                       : !bUnicode                ? dwMaximum
                       : dwMaximum < 0x80000000UL ? 2 * dwMaximum
                                                  : 0;
    } else {
        target->size = bUnicode ? 2 * STREAM_BLOCK_CAPACITY : STREAM_BLOCK_CAPACITY;
    }
    if (target->size)
        target->global = PlatGlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, target->size);
    target->area = target->global ? static_cast<LPBYTE>(PlatGlobalLock(target->global)) : nullptr;
    if (!target->area) {
        if (target->global)
            GlobalFree(target->global);
        target->global = nullptr;
        SetLastLibraryError(LN_ERROR_OUT_OF_MEMORY);
        return FALSE;
    }
    return TRUE;
}

/* Finishes the output: a growing block is cut to the data and a zero terminator (one byte,
 * two for UTF-16) and handed to the caller, or freed when empty; a staging area is drained
 * and freed. Returns the drain's error, 0 otherwise. */
static DWORD CloseReadTarget(ReadTarget *target, DWORD dwCount, BOOL bUnicode)
{
    DWORD error = 0;
    if (target->kind == INET_STREAM_HGLOBAL) {
        /* A block that could not be locked again after it grew holds its data all the same;
         * only its rest is not zeroed here. */
        if (target->area && target->size > target->used)
            ZeroMemory(target->area + target->used, target->size - target->used);
        if (target->area)
            GlobalUnlock(target->global);
        HGLOBAL result = nullptr;
        if (dwCount == 0) {
            GlobalFree(target->global);
        } else {
            HGLOBAL cut = PlatGlobalReAlloc(target->global, dwCount + (bUnicode ? 2 : 1),
                                            GMEM_MOVEABLE | GMEM_ZEROINIT);
            result = cut ? cut : target->global;
        }
        *static_cast<HGLOBAL *>(target->destination) = result;
    } else if (target->kind != INET_STREAM_MEMORY) {
        error = DrainStaging(target);
        GlobalUnlock(target->global);
        GlobalFree(target->global);
    }
    return error;
}

/* The kind of output a reader's arguments name (the default kind decided by the variable's
 * value), checked: 0, or the error. */
static DWORD ChooseReadTarget(LPVOID lpvBuffer, DWORD dwOptions, DWORD dwMaximum, DWORD *lpKind)
{
    DWORD kind = dwOptions & STREAM_KIND_MASK;
    if (kind == INET_STREAM_DEFAULT)
        kind = !IsBadReadPtr(lpvBuffer, sizeof(DWORD)) && *static_cast<DWORD *>(lpvBuffer) == 0
                   ? INET_STREAM_HGLOBAL
                   : INET_STREAM_MEMORY;
    *lpKind = kind;
    switch (kind) {
    case INET_STREAM_MEMORY:
        if (dwMaximum == 0)
            return LN_ERROR_BUFFER_TOO_SMALL;
        return IsBadWritePtr(lpvBuffer, dwMaximum) ? LN_ERROR_INVALID_BUFFER : 0;
    case INET_STREAM_HGLOBAL:
        /* The variable receives the block: it must take a write. */
        if (IsBadWritePtr(lpvBuffer, sizeof(HGLOBAL)))
            return LN_ERROR_INVALID_BUFFER;
        *static_cast<HGLOBAL *>(lpvBuffer) = nullptr;
        return 0;
    case INET_STREAM_FILE:
        return lpvBuffer == INVALID_HANDLE_VALUE ? LN_ERROR_INVALID_FILE_HANDLE : 0;
    case INET_STREAM_SOCKET: return 0;
    default: return LN_ERROR_INVALID_PARAMETER;
    }
}

/* What a reader delivers, and how: the options, the end marker's search (its table on the
 * stack for short markers, on the library heap beyond), the count so far. */
struct ReadRules {
    BOOL text, unicode, plain;
    DWORD maximum; /* 0: up to the peer's close */
    DWORD count;
    DWORD cbMarker;
    MarkerSearch search;
    DWORD stackTable[MARKER_STACK_LENGTH];
    DWORD *table;
};

/* FALSE with LN_ERROR_OUT_OF_MEMORY when the marker's table could not be had. */
static BOOL StartReadRules(ReadRules *rules, DWORD dwOptions, DWORD dwMaximum, LPCVOID lpMarker,
                           DWORD cbMarker)
{
    rules->text = (dwOptions & INET_STREAM_TEXT) != 0;
    rules->unicode = (dwOptions & INET_STREAM_UNICODE) != 0;
    rules->cbMarker = lpMarker ? cbMarker : 0;
    rules->plain = !rules->text && !rules->unicode && rules->cbMarker == 0;
    rules->maximum = dwMaximum;
    rules->count = 0;
    rules->table = rules->stackTable;
    if (rules->cbMarker > MARKER_STACK_LENGTH) {
        rules->table = rules->cbMarker < 0x10000000UL
                           ? static_cast<DWORD *>(LibAlloc(rules->cbMarker * sizeof(DWORD)))
                           : nullptr;
        if (!rules->table) {
            SetLastLibraryError(LN_ERROR_OUT_OF_MEMORY);
            return FALSE;
        }
    }
    if (rules->cbMarker)
        StartMarkerSearch(&rules->search, static_cast<const BYTE *>(lpMarker), rules->cbMarker,
                          rules->table);
    return TRUE;
}

static VOID EndReadRules(ReadRules *rules)
{
    if (rules->table != rules->stackTable)
        LibFree(rules->table);
    rules->table = rules->stackTable;
}

/* Opens the output, pauses the other handle's events when the output is a handle, and
 * begins the stream; FALSE with the error recorded and everything undone. */
static BOOL StartReading(SOCKET hSocket, ReadTarget *target, LPVOID lpvBuffer,
                         const ReadRules *rules, NotificationPause *lpOtherPause, StreamRun *run)
{
    if (!OpenReadTarget(target, lpvBuffer, rules->maximum, rules->unicode))
        return FALSE;
    if (target->kind == INET_STREAM_SOCKET &&
        !PauseOtherHandle(reinterpret_cast<SOCKET>(lpvBuffer), lpOtherPause)) {
        DWORD error = GetLastLibraryError();
        CloseReadTarget(target, 0, rules->unicode);
        SetLastLibraryError(error);
        return FALSE;
    }
    if (BeginStream(hSocket, rules->maximum, STREAM_FLAG_READ, run))
        return TRUE;
    DWORD error = GetLastLibraryError();
    CloseReadTarget(target, 0, rules->unicode);
    ResumeNotification(lpOtherPause);
    SetLastLibraryError(error);
    return FALSE;
}

/* Without a byte to look at: moves what fits of the held bytes in one copy. */
static VOID DeliverPlain(ReadRules *rules, StreamBlock *block, ReadTarget *target)
{
    DWORD n = block->count;
    DWORD room = target->size - target->used;
    if (rules->maximum && rules->maximum - rules->count < room)
        room = rules->maximum - rules->count;
    if (n > room)
        n = room;
    CopyMemory(target->area + target->used, block->data + block->position, n);
    block->position += n;
    block->count -= n;
    target->used += n;
    rules->count += n;
}

/* Delivers the next held byte by the rules (a text stream's LF as CR LF, its CR and NUL
 * dropped; UTF-16 units); TRUE when it completed the end marker. */
static BOOL DeliverByte(ReadRules *rules, StreamBlock *block, ReadTarget *target)
{
    BYTE b = block->data[block->position];
    if (rules->text && b == '\n' && !(block->flags & STREAM_FLAG_OWES_LF)) {
        /* A CR goes first; the LF stays held and comes next. */
        block->flags |= STREAM_FLAG_OWES_LF;
        b = '\r';
    } else {
        block->position++;
        block->count--;
        if (rules->text) {
            BOOL owed = b == '\n';
            block->flags &= ~STREAM_FLAG_OWES_LF;
            if (!owed && (b == '\r' || b == 0))
                return FALSE;
        }
    }
    target->area[target->used++] = b;
    rules->count++;
    if (rules->unicode && (rules->maximum == 0 || rules->count < rules->maximum)) {
        target->area[target->used++] = 0;
        rules->count++;
    }
    return rules->cbMarker && FeedMarkerSearch(&rules->search, b);
}

/* Refills the empty stream block from the socket. 1 with bytes held, 0 at the peer's close
 * (the error then when nothing was read at all, or when a secure peer closed without its
 * close-notify), -1 with *lpError; *lpRecord is looked up
 * again (null when the handle went away). */
static INT RefillStreamBlock(SOCKET hSocket, StreamRun *run, SocketRecord **lpRecord, DWORD dwCount,
                             DWORD *lpError)
{
    StreamBlock *block = (*lpRecord)->stream;
    INT received = ReadSocketData(hSocket, *lpRecord, block->data, block->capacity);
    if (received < 0) {
        *lpError = GetLastLibraryError();
        return -1;
    }
    if (!(*lpRecord = FindRecordAgain(hSocket, run->serial))) {
        *lpError = LN_ERROR_INVALID_HANDLE;
        return -1;
    }
    if (received == 0) {
        /* An end without the peer's close-notify may have cut the stream anywhere. */
        if (SecureStreamTruncated(*lpRecord))
            *lpError = LN_ERROR_SECURITY_TRUNCATED;
        else if (dwCount == 0)
            *lpError = LN_ERROR_CONNECTION_CLOSED;
        return 0;
    }
    (*lpRecord)->stream->count = static_cast<DWORD>(received);
    (*lpRecord)->stream->position = 0;
    if (!(*lpRecord = PaceStream(hSocket, run, dwCount))) {
        *lpError = LN_ERROR_INVALID_HANDLE;
        return -1;
    }
    return 1;
}

/* The reader, behind InetReadStream and InetStoreStream: refill the stream block when it is
 * empty, deliver its bytes, until the maximum, the marker or the peer's close. */
static INT ReadStream(SOCKET hSocket, LPVOID lpvBuffer, LPDWORD lpdwLength, DWORD dwOptions,
                      LPCVOID lpMarker, DWORD cbMarker)
{
    DWORD maximum = 0;
    SocketRecord *record = TakeStreamArguments(hSocket, lpvBuffer, lpdwLength, TRUE, &maximum);
    if (!record)
        return 0;
    ReadTarget target = {};
    DWORD error = ChooseReadTarget(lpvBuffer, dwOptions, maximum, &target.kind);
    if (error) {
        SetLastLibraryError(error);
        return 0;
    }
    ReadRules rules;
    if (!StartReadRules(&rules, dwOptions, maximum, lpMarker, cbMarker))
        return 0;
    NotificationPause otherPause = {};
    StreamRun run = {};
    if (!StartReading(hSocket, &target, lpvBuffer, &rules, &otherPause, &run)) {
        EndReadRules(&rules);
        return 0;
    }

    DWORD unit = rules.unicode ? 2 : 1;
    if (!(record = FindRecordAgain(hSocket, run.serial)))
        error = LN_ERROR_INVALID_HANDLE;
    while (record && !error && (maximum == 0 || rules.count < maximum)) {
        if (target.kind != INET_STREAM_MEMORY && target.size - target.used < unit) {
            if ((error = MakeRoom(&target)) != 0)
                break;
            /* Sends to the other handle may have waited, and dispatched messages. */
            if (!(record = FindRecordAgain(hSocket, run.serial))) {
                error = LN_ERROR_INVALID_HANDLE;
                break;
            }
        }
        StreamBlock *block = record->stream;
        if (block->count == 0) {
            if (RefillStreamBlock(hSocket, &run, &record, rules.count, &error) <= 0)
                break;
            continue;
        }
        if (rules.plain)
            DeliverPlain(&rules, block, &target);
        else if (DeliverByte(&rules, block, &target))
            break;
    }

    DWORD closeError = CloseReadTarget(&target, rules.count, rules.unicode);
    if (closeError)
        error = closeError;
    EndReadRules(&rules);
    INT result = EndStream(hSocket, &run, lpdwLength, rules.count, error);
    if (!ResumeNotification(&otherPause) && result == 1)
        result = INET_ERROR;
    return result;
}

extern "C" INT WINAPI InetReadStream(SOCKET hSocket, LPVOID lpvBuffer, LPDWORD lpdwLength,
                                     DWORD dwOptions, LPCVOID lpMarker, DWORD cbMarker,
                                     DWORD dwReserved)
{
    return ReadStream(hSocket, lpvBuffer, lpdwLength, dwOptions, lpMarker, cbMarker);
}

/* ---- The writer ------------------------------------------------------------------------ */

/* Where a writer's bytes come from: memory (the caller's, or a locked global block), a file
 * or another handle, read a chunk at a time into chunkBuffer. */
struct WriteSource {
    DWORD kind;
    LPVOID argument;    /* the caller's buffer, block, file or handle */
    const BYTE *data;   /* the memory kinds' bytes */
    LPBYTE chunkBuffer; /* a file's or handle's chunk */
    DWORD length;       /* the memory kinds' length */
};

/* Chooses and opens the source the arguments name (the default kind decided by the
 * argument); 0, or the error with nothing left open. */
static DWORD OpenWriteSource(WriteSource *source, LPVOID lpvBuffer, DWORD dwOptions, DWORD dwLength)
{
    DWORD kind = dwOptions & STREAM_KIND_MASK;
    if (kind == INET_STREAM_DEFAULT)
        kind = GlobalFlags(lpvBuffer) == GMEM_INVALID_HANDLE ? INET_STREAM_MEMORY
                                                             : INET_STREAM_HGLOBAL;
    *source = {kind, lpvBuffer, nullptr, nullptr, dwLength};
    switch (kind) {
    case INET_STREAM_MEMORY:
        if (dwLength == 0)
            return LN_ERROR_INVALID_PARAMETER;
        if (IsBadReadPtr(lpvBuffer, dwLength))
            return LN_ERROR_INVALID_BUFFER;
        source->data = static_cast<const BYTE *>(lpvBuffer);
        return 0;
    case INET_STREAM_HGLOBAL:
        if (dwLength == 0)
            return LN_ERROR_INVALID_PARAMETER;
        if (GlobalFlags(lpvBuffer) == GMEM_INVALID_HANDLE || GlobalSize(lpvBuffer) < dwLength ||
            !(source->data = static_cast<const BYTE *>(PlatGlobalLock(lpvBuffer))))
            return LN_ERROR_INVALID_BUFFER;
        return 0;
    case INET_STREAM_FILE:
    case INET_STREAM_SOCKET:
        if (kind == INET_STREAM_FILE && lpvBuffer == INVALID_HANDLE_VALUE)
            return LN_ERROR_INVALID_FILE_HANDLE;
        if (kind == INET_STREAM_SOCKET &&
            !FindSocketRecord(reinterpret_cast<SOCKET>(lpvBuffer), TRUE))
            return GetLastLibraryError();
        if (!(source->chunkBuffer = static_cast<LPBYTE>(LibAlloc(STREAM_BLOCK_CAPACITY))))
            return LN_ERROR_OUT_OF_MEMORY;
        return 0;
    default: return LN_ERROR_INVALID_PARAMETER;
    }
}

static VOID CloseWriteSource(WriteSource *source)
{
    if (source->kind == INET_STREAM_HGLOBAL && source->data)
        GlobalUnlock(source->argument);
    source->data = nullptr;
    LibFree(source->chunkBuffer);
    source->chunkBuffer = nullptr;
}

/* The next chunk of the source after dwCount bytes: *lpChunk and *lpSize (0 at its end);
 * 0, or the error. */
static DWORD NextWriteChunk(WriteSource *source, DWORD dwCount, const BYTE **lpChunk, DWORD *lpSize)
{
    *lpSize = STREAM_BLOCK_CAPACITY;
    if (source->data) {
        if (source->length - dwCount < *lpSize)
            *lpSize = source->length - dwCount;
        *lpChunk = source->data + dwCount;
        return 0;
    }
    *lpChunk = source->chunkBuffer;
    if (source->kind == INET_STREAM_FILE)
        return PlatReadFile(static_cast<HANDLE>(source->argument), source->chunkBuffer,
                            STREAM_BLOCK_CAPACITY, lpSize, nullptr)
                   ? 0
                   : LN_ERROR_FILE_READ_FAILED;
    SOCKET from = reinterpret_cast<SOCKET>(source->argument);
    SocketRecord *record = FindSocketRecord(from, TRUE);
    INT received = record ? ReadSocketData(from, record, source->chunkBuffer, STREAM_BLOCK_CAPACITY)
                          : INET_ERROR;
    if (received < 0)
        return GetLastLibraryError();
    *lpSize = static_cast<DWORD>(received);
    return 0;
}

extern "C" INT WINAPI InetWriteStream(SOCKET hSocket, LPVOID lpvBuffer, LPDWORD lpdwLength,
                                      DWORD dwOptions)
{
    DWORD length = 0;
    if (!TakeStreamArguments(hSocket, lpvBuffer, lpdwLength, FALSE, &length))
        return 0;
    WriteSource source;
    DWORD error = OpenWriteSource(&source, lpvBuffer, dwOptions, length);
    NotificationPause otherPause = {};
    StreamRun run = {};
    if (!error && source.kind == INET_STREAM_SOCKET &&
        !PauseNotification(reinterpret_cast<SOCKET>(lpvBuffer), &otherPause))
        error = GetLastLibraryError();
    if (!error && !BeginStream(hSocket, length, STREAM_FLAG_WRITE, &run)) {
        error = GetLastLibraryError();
        ResumeNotification(&otherPause);
    }
    if (error) {
        CloseWriteSource(&source);
        SetLastLibraryError(error);
        return 0;
    }

    DWORD count = 0;
    for (;;) {
        const BYTE *chunk = nullptr;
        DWORD size = 0;
        if ((error = NextWriteChunk(&source, count, &chunk, &size)) != 0 || size == 0)
            break;
        /* A chunk goes out whole, however short the provider's sends. */
        DWORD sent = 0;
        BOOL ok = SendAllSocketData(hSocket, chunk, size, &sent);
        count += sent;
        if (!ok) {
            error = GetLastLibraryError();
            if (error == 0)
                error = LN_ERROR_INVALID_HANDLE;
            break;
        }
        if (!PaceStream(hSocket, &run, count)) {
            error = LN_ERROR_INVALID_HANDLE;
            break;
        }
    }

    CloseWriteSource(&source);
    INT result = EndStream(hSocket, &run, lpdwLength, count, error);
    if (!ResumeNotification(&otherPause) && result == 1)
        result = INET_ERROR;
    return result;
}

/* ---- Into a named file ----------------------------------------------------------------- */

extern "C" INT WINAPI InetStoreStreamA(SOCKET hSocket, LPCSTR lpszFileName, DWORD dwLength,
                                       LPDWORD lpdwCopied, DWORD dwOffset, DWORD dwOptions)
{
    if (lpdwCopied)
        *lpdwCopied = 0;
    SocketRecord *record = FindSocketRecord(hSocket, TRUE);
    if (!record)
        return 0;
    if (record->protocol != IPPROTO_TCP) {
        SetLastLibraryError(LN_ERROR_PROTOCOL_NOT_SUPPORTED);
        return 0;
    }
    if (!lpszFileName || !*lpszFileName) {
        SetLastLibraryError(LN_ERROR_INVALID_FILE_NAME);
        return 0;
    }
    /* A call the reader would refuse must not have opened and cut the file first. */
    if (!StreamAllowed(record, TRUE))
        return 0;

    HANDLE file =
        PlatCreateFileA(lpszFileName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        SetLastLibraryError(LN_ERROR_FILE_NOT_CREATED);
        return 0;
    }
    BOOL placed = TRUE;
    if (dwOffset > 0) {
        LONG high = 0;
        placed = PlatSetFilePointer(file, static_cast<LONG>(dwOffset), &high, FILE_BEGIN) !=
                     INVALID_SET_FILE_POINTER ||
                 GetLastError() == NO_ERROR;
    }
    /* Offset 0 replaces the content; offset n keeps the first n bytes. */
    if (placed)
        placed = SetEndOfFile(file);
    if (placed && dwOffset == 0 && (dwOptions & INET_STREAM_UNICODE)) {
        static const BYTE kByteOrderMark[2] = {0xFF, 0xFE};
        DWORD written = 0;
        placed = PlatWriteFile(file, kByteOrderMark, sizeof(kByteOrderMark), &written, nullptr) &&
                 written == sizeof(kByteOrderMark);
    }
    if (!placed) {
        CloseHandle(file);
        SetLastLibraryError(LN_ERROR_FILE_WRITE_FAILED);
        return 0;
    }
    DWORD length = dwLength;
    INT result = ReadStream(hSocket, file, &length,
                            (dwOptions & ~static_cast<DWORD>(STREAM_KIND_MASK)) | INET_STREAM_FILE,
                            nullptr, 0);
    CloseHandle(file);
    if (result != 0 && lpdwCopied)
        *lpdwCopied = length;
    return result;
}

extern "C" INT WINAPI InetStoreStreamW(SOCKET hSocket, LPCWSTR lpszFileName, DWORD dwLength,
                                       LPDWORD lpdwCopied, DWORD dwOffset, DWORD dwOptions)
{
    AnsiArg name(lpszFileName);
    if (!name.ok())
        return 0;
    return InetStoreStreamA(hSocket, name.get(), dwLength, lpdwCopied, dwOffset, dwOptions);
}

/* ---- The figures ----------------------------------------------------------------------- */

extern "C" INT WINAPI InetGetStreamInfo(SOCKET hSocket, LPINETSTREAMINFO lpStreamInfo)
{
    StreamBlock figures = {};
    DWORD owner = 0;
    BOOL streamed = FALSE;
    {
        /* Held across the copy: the owner may release the handle, and its block, meanwhile. */
        LibraryLock lock;
        SocketRecord *record = FindSocketRecord(hSocket, FALSE);
        if (!record)
            return INET_ERROR;
        if (!lpStreamInfo) {
            SetLastLibraryError(LN_ERROR_INVALID_PARAMETER);
            return INET_ERROR;
        }
        if (record->stream) {
            CopyMemory(&figures, record->stream, offsetof(StreamBlock, data));
            owner = record->ownerThread;
            streamed = TRUE;
        }
    }
    ZeroMemory(lpStreamInfo, sizeof(*lpStreamInfo));
    if (!streamed)
        return 0;
    lpStreamInfo->dwStreamThread = owner;
    lpStreamInfo->dwStreamSize = figures.streamSize;
    lpStreamInfo->dwStreamCopied = figures.copied;
    lpStreamInfo->dwStreamError = figures.streamError;
    lpStreamInfo->dwStreamMode = (figures.flags & STREAM_FLAG_READ)    ? 1
                                 : (figures.flags & STREAM_FLAG_WRITE) ? 2
                                                                       : 0;
    if (lpStreamInfo->dwStreamCopied > lpStreamInfo->dwStreamSize)
        lpStreamInfo->dwStreamSize = lpStreamInfo->dwStreamCopied;
    if (figures.startTime == 0)
        return 0;
    DWORD end = figures.endTime ? figures.endTime : GetTickCount();
    DWORD elapsed = (end - figures.startTime) / 1000;
    lpStreamInfo->dwTimeElapsed = elapsed;
    if (elapsed == 0)
        return 0;
    DWORD rate = lpStreamInfo->dwStreamCopied / elapsed;
    lpStreamInfo->dwBytesPerSecond = rate;
    if (lpStreamInfo->dwStreamCopied && rate)
        lpStreamInfo->dwTimeEstimated =
            (lpStreamInfo->dwStreamSize - lpStreamInfo->dwStreamCopied) / rate;
    return 0;
}

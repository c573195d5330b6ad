/*
 * internal.h - the library core as every part sees it: the process-wide state, the
 * per-thread block, heaps, the error model, the handle table and the session record of a
 * handle, the platform calls (platform_calls.h) and the steps the parts above the core
 * take (SubsystemSteps). Each subsystem has its own internal header beside its sources
 * (provider/, connect/, events/, transfer/, secure/).
 *
 * Threads: the library has none of its own. One re-entrant lock (LockLibrary, or a
 * LibraryLock guard) guards the process-wide tables; no wait runs under it. The one wait
 * (WaitOnSocket, connect/connect.h) holds a reference of its record; a handle's release
 * takes the record out of the table under the lock, tears it down outside it (a secure
 * handle's close-notify within the handle's timeout) and frees it with its last reference,
 * once no other thread's hazard slots (its last few look-ups) name it.
 * A SocketRecord is used by its owner thread; the few fields another thread may touch (the
 * wait flags, through a cancel or abort) change with interlocked operations.
 */
#ifndef CORVNET_INTERNAL_H
#define CORVNET_INTERNAL_H

#include <winsock2.h>
#include <windows.h>
#include <corvnet.h>
#include "core/platform_calls.h"

/* CORVNET_VERSION_MAJOR, _MINOR and _BUILD come from the build (resources/version.txt). */
#ifndef CORVNET_VERSION_BUILD
#error "the build defines the version (resources/version.txt)"
#endif
#define CORVNET_DESCRIPTION "Corvane Windows Sockets Library"

#define LN_ERROR_BASE 0x80040000UL
#define DEFAULT_SOCKET_TIMEOUT 60
#define PROVIDER_NOTIFY_MESSAGE 0x23FF
#define HIDDEN_WINDOW_MESSAGE 0x2400
#define HANDLE_TABLE_STEP 256

/* ==== Library state and lifecycle ==================================================== */

struct ThreadState {
    DWORD lastError;
    LPSTR hostFileData;
    LPSTR hostFilePath;
    LPVOID hostEntry;
};
static_assert(sizeof(ThreadState) == 4 * sizeof(void *), "the per-thread block is four words");

/* A pointer another thread may exchange, read whole. */
inline PVOID ReadPointer(PVOID volatile *lpValue)
{
    return InterlockedCompareExchangePointer(lpValue, nullptr, nullptr);
}

struct SocketRecord;

struct LibraryState {
    volatile LONG attachCount;
    volatile LONG tlsIndex;
    CRITICAL_SECTION lock;
    PVOID volatile moduleHandle; /* HINSTANCE */
    OSVERSIONINFOA osVersion;
    LONG initCount;
    WSADATA wsaData;
    volatile LONG lastError;
    volatile LONG options;
    PVOID volatile heap;          /* HANDLE of the library's private heap */
    volatile LONG hazardTlsIndex; /* each thread's HazardBlock (handle_table.cpp) */
    SocketRecord **slots;
    UINT slotCount;
    /* The index of the table by socket: chains of slot numbers plus 1 (0 ends a chain),
     * one chain head per bucket and one link per slot. */
    UINT *indexHeads;
    UINT *indexLinks;
    UINT indexBits; /* 1 << indexBits buckets */
};
extern LibraryState g_library;

#define OPTION_ANYTHREAD 0x00000001

void LibraryAttach(HINSTANCE hModule);
void LibraryDetach();
/* A thread of the process ends: each subsystem's threadDetach. */
void LibraryThreadDetach();
void LockLibrary();
void UnlockLibrary();
INT CheckInitialized();
ThreadState *GetThreadState();
HINSTANCE GetLibraryModule();
BOOL AnyThreadAllowed();

/* Holds the library lock for the guard's scope. */
class LibraryLock {
  public:
    LibraryLock() { LockLibrary(); }
    ~LibraryLock() { UnlockLibrary(); }
    LibraryLock(const LibraryLock &) = delete;
    LibraryLock &operator=(const LibraryLock &) = delete;
};

HANDLE GetLibraryHeap();
LPVOID LibAlloc(SIZE_T cbSize);
VOID LibFree(LPVOID lpMem);
VOID DestroyLibraryHeap();
HANDLE GetSocketHeap(SOCKET hSocket);
LPVOID SocketAlloc(SOCKET hSocket, SIZE_T cbSize);
VOID SocketFree(SOCKET hSocket, LPVOID lpMem);

/* Block copy (no overlap), move (any overlap) and fill, four bytes a step: what the DLL's
 * memcpy, memmove and memset are (memory_routines.cpp). */
VOID *LibCopyBytes(VOID *lpDestination, const VOID *lpSource, SIZE_T cb);
VOID *LibMoveBytes(VOID *lpDestination, const VOID *lpSource, SIZE_T cb);
VOID *LibFillBytes(VOID *lpDestination, INT nValue, SIZE_T cb);

/* Fault injection for the white-box tests: the Nth library allocation from now fails
 * (1 = the next one); 0 switches it off. */
VOID SetAllocationFault(LONG nth);

/* The W rule: every W export converts its UTF-16 text arguments to the ANSI code page,
 * calls its A twin and converts text results back, so that each behaviour is written once
 * (in the A form). These two convert into caller-provided buffers (usually on the stack)
 * and return the destination; cch counts destination units including the terminator. */
LPWSTR AnsiToWide(LPWSTR lpWide, LPCSTR lpAnsi, INT cch);
LPSTR WideToAnsi(LPSTR lpAnsi, LPCWSTR lpWide, INT cch);

/* A W form's text result into the caller's buffer, wherever its A form stores text: the ANSI
 * text (null: an empty one) converted into at most cchWide - 1 units and a terminator, so
 * that the buffer ends terminated whenever lpWide is there and cchWide is at least 1, even
 * when only the terminator fits. Every W export that copies text out goes through this. */
VOID StoreWideResult(LPWSTR lpWide, INT cchWide, LPCSTR lpAnsi);

/* The ANSI form of a wide string argument (the W rule), converted with its terminator
 * into 2(n + 1) bytes rounded up to 4: on the stack for the lengths that names and texts
 * have, on the library heap beyond that, so that no caller's string can overflow the
 * stack. get() is null for a null argument; ok() is FALSE when the heap block could not
 * be had (LN_ERROR_OUT_OF_MEMORY recorded). */
class AnsiArg {
  public:
    explicit AnsiArg(LPCWSTR lpWide);
    ~AnsiArg();
    AnsiArg(const AnsiArg &) = delete;
    AnsiArg &operator=(const AnsiArg &) = delete;
    LPSTR get() const { return text; }
    BOOL ok() const { return !wide || text; }

  private:
    CHAR local[512];
    LPSTR text;
    LPCWSTR wide;
};

/* The UTF-16 form of an ANSI string argument, for the platform calls that take only wide
 * text: on the stack for short strings, on the library heap beyond that. get() is null for
 * a null argument; ok() is FALSE when the heap block could not be had (LN_ERROR_OUT_OF_MEMORY
 * recorded). */
class AnsiToWideArg {
  public:
    explicit AnsiToWideArg(LPCSTR lpAnsi);
    ~AnsiToWideArg();
    AnsiToWideArg(const AnsiToWideArg &) = delete;
    AnsiToWideArg &operator=(const AnsiToWideArg &) = delete;
    LPWSTR get() const { return text; }
    BOOL ok() const { return !ansi || text; }

  private:
    WCHAR local[256];
    LPWSTR text;
    LPCSTR ansi;
};

/* ==== The subsystems above the core =================================================== */

/* What a subsystem above the core does at the core's steps; any step may be null. The
 * table is kSubsystems (src/module/subsystems.cpp), in the order of the fixed teardown:
 * the core runs each entry's steps in that order, so that nothing in the core names a part
 * above it. */
struct SubsystemSteps {
    /* process attach */
    void (*attach)(HINSTANCE hModule);
    /* process detach */
    void (*detach)();
    /* the InetUninitialize that ends the last start, before the handles are released */
    void (*lastUninitialize)();
    /* a released record's teardown, before its socket is closed; it is out of the table */
    void (*releaseRecord)(SocketRecord *record);
    /* the InetUninitialize that ends the last start, once the handles are released; outside
     * the lock */
    void (*afterLastRelease)();
    /* a thread's end (DLL_THREAD_DETACH): never takes the library lock */
    void (*threadDetach)();
};
extern const SubsystemSteps kSubsystems[];
extern const UINT kSubsystemCount;

/* ==== Error reporting ================================================================ */

/* The last error of the calling thread (process-wide before its first initialisation):
 * what InetSetLastError and InetGetLastError do, for the library's own code. A code below
 * 0x10000 is mapped into the library's space. */
VOID SetLastLibraryError(DWORD dwError);
DWORD GetLastLibraryError();
/* Records the provider's last error (mapped into the library's codes); a provider error
 * of 0 records nothing. */
VOID SetErrorFromProvider();
/* The same for a provider error number taken earlier (a select's, a SO_ERROR value). */
VOID SetProviderError(int nError);
/* Maps a provider error number (or any code below 0x10000) into the library's space. */
inline DWORD MapErrorCode(DWORD dwError)
{
    return (dwError != 0 && (dwError & 0xFFFF0000UL) == 0) ? LN_ERROR_BASE + dwError : dwError;
}

/* ==== Provider binding and primitives ================================================= */

#include "provider/provider.h"

/* ==== Handle table and session record ================================================= */

struct StreamBlock;
struct SecureState;

/* The number of library event kinds: INET_EVENT_* bits 0 to 8, one callback each. */
#define EVENT_KIND_COUNT 9

/* The record's flags word. Its bits change only with SetRecordFlag and ClearRecordFlag
 * (interlocked): a cancel or an abort may mark a wait from another thread. */
enum RecordFlag : LONG {
    /* the wait */
    RECORD_BLOCKING = 0x0001,         /* a blocking wait runs on the handle */
    RECORD_ABORTED = 0x0002,          /* an abort ended, or will end, that wait */
    RECORD_CANCEL_REQUESTED = 0x0004, /* InetCancelBlockingCall asked the wait to end */
    /* the connection */
    RECORD_OUTBOUND = 0x0010,        /* made by a connect, not an accept */
    RECORD_CONNECTED = 0x0020,       /* the connection is established */
    RECORD_PEER_CLOSED = 0x0040,     /* a receive returned 0 bytes */
    RECORD_LISTENING = 0x0080,       /* a listening socket */
    RECORD_WRITE_SHUT_DOWN = 0x0100, /* the sending side has been shut down */
    RECORD_ABORTIVE_CLOSE = 0x0200,  /* a zero linger time: closing resets the connection */
    RECORD_HANDSHAKING = 0x0400,     /* an event-driven handshake runs on the handle */
    RECORD_OUTPUT_PENDING = 0x0800,  /* records written wait for room in the socket */
    /* the events */
    RECORD_FROZEN = 0x1000,          /* the handle's events are frozen */
    RECORD_INSIDE_DISPATCH = 0x2000, /* an event of the handle is being delivered */
    RECORD_THREAD_FROZEN = 0x4000,   /* frozen by a freeze of its thread, thawed with it */
    RECORD_EVENTS_HELD = 0x8000,     /* a line or stream call holds the events and waits */
    /* the record's life */
    RECORD_RELEASED = 0x10000, /* out of the table: torn down, freed by its last reference */
};

/* A blocking call's wait on the handle (the flag bits RECORD_BLOCKING, RECORD_ABORTED and
 * RECORD_CANCEL_REQUESTED belong to it too). */
struct WaitState {
    DWORD thread; /* the thread whose blocking call waits, while RECORD_BLOCKING is set */
    INT status;   /* INET_STATUS_* value */
};

/* How the handle's events reach the application. */
struct EventState {
    HWND ownWindow;       /* the handle's own hidden window, made for callbacks */
    HWND notifyWindow;    /* where the provider posts notifications; 0 = blocking mode */
    HWND eventWindow;     /* the application's event window */
    UINT notifyMessage;   /* PROVIDER_NOTIFY_MESSAGE when set */
    UINT eventMessage;    /* the application's event message */
    DWORD mask;           /* INET_EVENT_* bits the application wants */
    DWORD deliveredOnce;  /* accept, connect and disconnect already delivered */
    DWORD pendingEvents;  /* provider events collected while frozen */
    WNDPROC previousProc; /* non-zero while attached to a window */
    LONG threadFreezeDepth;
    INETEVENTPROC callbacks[EVENT_KIND_COUNT]; /* index = event bit */
    DWORD callbackValues[EVENT_KIND_COUNT];
    /* A notification window's queue may still hold notifications for an earlier handle
     * with the same number. The first attach to a window posts it a marker with the
     * record's serial; notifications are taken only once the marker has come through. */
    HWND markedWindow;
    BOOL armed;
};

struct SocketRecord {
    SOCKET socket;
    DWORD ownerThread;
    DWORD serial;              /* unique per record: socket numbers and addresses are reused */
    volatile LONG refs;        /* the table's reference, and one for each wait running on it */
    SocketRecord *retiredNext; /* freed but still named by a thread's hazard slot */
    HANDLE heap;               /* the handle's private heap, made on first use */
    volatile LONG flags;       /* RecordFlag bits */
    WaitState wait;
    EventState events;
    DWORD options;        /* INET_OPTION_* bits; INET_OPTION_SECURE marks a secure handle */
    DWORD localAddress;   /* network order */
    DWORD remoteAddress;  /* network order */
    DWORD pendingAddress; /* network order; 0xFFFFFFFF not looked at yet, 0 unknown */
    WORD localPort;       /* network order */
    WORD remotePort;      /* network order */
    WORD pendingPort;     /* network order */
    INT family;
    INT socketType;
    INT protocol;
    UINT timeout; /* seconds */
    DWORD bytesReceived;
    DWORD bytesSent;
    CHAR remoteHost[128]; /* as given to the connect call */
    /* The peer of an IPv6 handle (family AF_INET6; remoteAddress is INADDR_NONE then). */
    BYTE remoteAddress6[16];
    DWORD remoteScope;
    StreamBlock *stream; /* made by the first line or stream call */
    SecureState *secure; /* exists only while the handle is secure */
    /* The ALPN list its handshakes offer or accept, as the security provider takes it (on
     * the handle's heap), or null. */
    LPBYTE applicationProtocols;
    DWORD applicationProtocolsSize;
    /* The addresses an event-driven connect still has to try, and its name look-up. */
    struct PendingConnect *pendingConnect;
    /* Through a proxy: the target's port (network order; the peer is the proxy), 0 for a
     * direct connection; and an event-driven connect's exchange with the proxy. */
    WORD tunnelPort;
    struct ProxyTunnel *proxyTunnel;
};

inline BOOL HasRecordFlag(const SocketRecord *record, LONG flag)
{
    return (record->flags & flag) != 0;
}
inline VOID SetRecordFlag(SocketRecord *record, LONG flag)
{
    InterlockedOr(&record->flags, flag);
}
inline VOID ClearRecordFlag(SocketRecord *record, LONG flag)
{
    InterlockedAnd(&record->flags, ~flag);
}
inline VOID SetRecordFlagTo(SocketRecord *record, LONG flag, BOOL bOn)
{
    if (bOn)
        SetRecordFlag(record, flag);
    else
        ClearRecordFlag(record, flag);
}

/* Creates a socket of the protocol (6, 17 or 255) and registers its record; returns the
 * socket or INVALID_SOCKET with the error recorded. */
SOCKET CreateSocketRecord(INT nProtocol);
/* The same with a socket of the family (AF_INET or AF_INET6). */
SOCKET CreateSocketRecordOfFamily(INT nProtocol, INT nFamily);
/* Registers an existing socket (an accepted one) with a record of the library heap; on
 * failure records LN_ERROR_OUT_OF_MEMORY, closes nothing and returns null. */
SocketRecord *RegisterSocketRecord(SOCKET hSocket);
/* Finds the handle's record; records LN_ERROR_INVALID_HANDLE or LN_ERROR_NOT_HANDLE_OWNER
 * and returns null on failure. The pointer is valid until the handle is released.
 *
 * The owner rule: a handle belongs to the thread that made it (or that InetAttachThread
 * named); with bCheckOwner any other thread is refused, unless the process switched the
 * rule off at initialisation (INET_INIT_ANYTHREAD). */
SocketRecord *FindSocketRecord(SOCKET hSocket, BOOL bCheckOwner);
/* FindSocketRecord for code that runs after something that may have released the handle
 * (a wait, a callback, a dispatched message): the record only when it is still the one
 * with that serial, since a new handle may have been given the number meanwhile. A handle
 * that is gone leaves the last error as it was. */
SocketRecord *FindRecordAgain(SOCKET hSocket, DWORD serial);
/* Releases the handle in two steps: under the library lock its record leaves the table (no
 * look-up finds it from then on, so a second release or any call on it reports an invalid
 * handle) and is marked RECORD_RELEASED; outside the lock it is torn down (events, the
 * close-notify within the handle's timeout, security, socket, heap); the memory goes with
 * its last reference (a wait running on it keeps one). Keeps the last error. */
VOID ReleaseSocketRecord(SOCKET hSocket);
/* Drops one reference of the record; the last one frees it, or retires it while a thread's
 * hazard slot still names it (a record that thread's current call looked up: another thread
 * may release a handle under it, with INET_INIT_ANYTHREAD or by the last InetUninitialize).
 * Each thread's last few distinct look-ups are its hazard slots; a retired record is freed
 * once no slot names it any more. */
VOID DropRecordReference(SocketRecord *record);
/* Gives up the calling thread's hazard slots (its thread detach). */
VOID ForgetThreadHazards();
/* Makes the hazard slots' lock and thread slot (process attach); forgets the slots and the
 * retired records without freeing them when the library heap that held them is gone. */
VOID StartHazards();
VOID ForgetHazards();
/* How many released records wait for a thread to stop naming them (white-box tests). */
UINT RetiredRecordCount();
/* Frees the record, its heap and stream block and clears its slot, leaving the socket open
 * (its events and security already undone): a handle given away. */
VOID ForgetSocketRecord(SOCKET hSocket, SocketRecord *record);
INT EnumThreadSockets(SOCKET *lpHandles, INT nMax, BOOL bOwnOnly);
SOCKET FindSocketByWindow(HWND hWnd);
/* Every record, whichever thread owns it, forgets the window as its notification window. */
VOID ForgetNotifyWindow(HWND hWnd);
/* The handle whose wait is a blocking call of the calling thread, or INVALID_SOCKET. */
SOCKET FindWaitingSocket();
/* Marks the handle as waiting in a blocking call of the calling thread, showing the status
 * meanwhile, and takes a reference of the record for the wait, so that a release from
 * inside the wait (the blocking hook runs the thread's messages) leaves the memory to it.
 * FALSE with LN_ERROR_OPERATION_IN_PROGRESS when a wait of the handle runs already: code
 * run from inside that wait (or another thread) must not take its mark away. */
BOOL BeginSocketWait(SocketRecord *record, INT nStatus);
/* Ends the mark made by BeginSocketWait and drops its reference: a record released during
 * the wait is freed here, so check RECORD_RELEASED first. */
VOID EndSocketWait(SocketRecord *record);
/* Whether the handle's wait, if any, is a blocking call of the calling thread. */
BOOL WaitingOnThisThread(const SocketRecord *record);
/* Releases every record on behalf of the calling thread and frees the table. */
VOID ReleaseAllSocketRecords();
/* Forgets the table without freeing it, for when the library heap that held it is gone. */
VOID ForgetHandleTable();

/* Converts a timeout argument: above 1000 it counts milliseconds. */
inline UINT TimeoutSeconds(UINT nTimeout)
{
    return nTimeout > 1000 ? nTimeout / 1000 : nTimeout;
}

#endif

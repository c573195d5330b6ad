/*
 * internal.h - what the library's parts share: the process-wide state, the per-thread
 * block, the session record of a handle, and the internal functions of each subsystem.
 *
 * Threads: the library has none of its own. One re-entrant lock (LockLibrary) guards the
 * process-wide tables; it is never held across a wait. A SocketRecord is used only by its
 * owner thread and is not locked.
 */
#ifndef CORVNET_INTERNAL_H
#define CORVNET_INTERNAL_H

#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>
#define SECURITY_WIN32
#include <security.h>
#include <schannel.h>
#include <corvnet.h>

#define CORVNET_VERSION_MAJOR 4
#define CORVNET_VERSION_MINOR 50
#define CORVNET_VERSION_BUILD 4520
#define CORVNET_DESCRIPTION "Corvane Windows Sockets Library"

#define LN_ERROR_BASE 0x80040000UL
#define SECURE_BUFFER_SIZE 131072
#define DEFAULT_SOCKET_TIMEOUT 60
#define PROVIDER_NOTIFY_MESSAGE 0x23FF
#define HIDDEN_WINDOW_MESSAGE 0x2400
#define HANDLE_TABLE_STEP 256
#define STREAM_BLOCK_CAPACITY 4096

/* ==== Library state and lifecycle ==================================================== */

struct ThreadState {
    DWORD lastError;
    LPSTR hostFileData;
    LPSTR hostFilePath;
    LPVOID hostEntry;
};
static_assert(sizeof(ThreadState) == 16, "the per-thread block is 16 bytes");

struct SocketRecord;

struct LibraryState {
    volatile LONG attachCount;
    volatile LONG tlsIndex;
    CRITICAL_SECTION lock;
    volatile LONG moduleHandle; /* HINSTANCE, exchanged as a LONG */
    OSVERSIONINFOA osVersion;
    LONG initCount;
    WSADATA wsaData;
    volatile LONG lastError;
    volatile LONG options;
    volatile LONG heap; /* HANDLE of the library's private heap */
    SocketRecord **slots;
    UINT slotCount;
};
extern LibraryState g_library;

#define OPTION_ANYTHREAD 0x00000001

void LibraryAttach(HINSTANCE hModule);
void LibraryDetach();
void LockLibrary();
void UnlockLibrary();
INT CheckInitialized();
ThreadState *GetThreadState();
HINSTANCE GetLibraryModule();
BOOL AnyThreadAllowed();

HANDLE GetLibraryHeap();
LPVOID LibAlloc(SIZE_T cbSize);
VOID LibFree(LPVOID lpMem);
VOID DestroyLibraryHeap();
HANDLE GetSocketHeap(SOCKET hSocket);
LPVOID SocketAlloc(SOCKET hSocket, SIZE_T cbSize);
VOID SocketFree(SOCKET hSocket, LPVOID lpMem);
VOID DestroySocketHeap(SOCKET hSocket);

/* Fault injection for the white-box tests: the Nth library allocation from now fails
 * (1 = the next one); 0 switches it off. */
VOID SetAllocationFault(LONG nth);

/* The W rule: conversions into caller-provided buffers (usually on the stack). Both return
 * the destination. cch counts destination units including the terminator. */
LPWSTR AnsiToWide(LPWSTR lpWide, LPCSTR lpAnsi, INT cch);
LPSTR WideToAnsi(LPSTR lpAnsi, LPCWSTR lpWide, INT cch);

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

/* ==== Error reporting ================================================================ */

/* Records the provider's last error (mapped into the library's codes); a provider error
 * of 0 records nothing. */
VOID SetErrorFromProvider();
/* Maps a provider error number (or any code below 0x10000) into the library's space. */
inline DWORD MapErrorCode(DWORD dwError)
{
    return (dwError != 0 && (dwError & 0xFFFF0000UL) == 0) ? LN_ERROR_BASE + dwError : dwError;
}

/* ==== Provider binding and primitives ================================================= */

#include "provider/provider.h"

/* ==== Handle table and session record ================================================= */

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

struct SocketRecord {
    SOCKET socket;
    DWORD ownerThread;
    HWND ownWindow;        /* the handle's own hidden window, made for callbacks */
    HWND notifyWindow;     /* where the provider posts notifications; 0 = blocking mode */
    HWND eventWindow;      /* the application's event window */
    UINT notifyMessage;    /* 0x23FF when set */
    UINT eventMessage;     /* the application's event message */
    DWORD eventMask;       /* INET_EVENT_* bits the application wants */
    DWORD deliveredOnce;   /* accept, connect and disconnect already delivered */
    DWORD pendingEvents;   /* provider events collected while frozen */
    WNDPROC previousProc;  /* non-zero while attached to a window */
    HANDLE heap;           /* the handle's private heap */
    LONG aborted;
    LONG blocking;
    LONG cancelRequested;
    LONG outbound;
    LONG peerClosed;
    LONG connected;
    LONG frozen;
    LONG insideDispatch;
    LONG listening;
    LONG writeShutDown;
    DWORD bytesReceived;
    DWORD bytesSent;
    DWORD options;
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
    INT status;
    StreamBlock *stream;
    INETEVENTPROC callbacks[8];
    DWORD callbackValues[8];
    LONG threadFreezeDepth;
    HANDLE certStore;
    CHAR remoteHost[128];
    DWORD enabledProtocols;
    DWORD certificateError;
    LPSTR issuerA;
    LPWSTR issuerW;
    LPSTR subjectA;
    LPWSTR subjectW;
    LONG lastSecurityStatus;
    SCHANNEL_CRED schannelCred;
    CredHandle credentials;
    CtxtHandle context;
    DWORD streamSizes[5];
    LPBYTE encryptedInput;
    LPBYTE decryptedData;
    DWORD undecryptedCount;
    DWORD decryptedCount;
    LONG pendingDecrypt;
    LPSECURITYCREDENTIALSA credentialsCopy;
    LONG abortiveClose; /* a zero linger time was set: closing resets the connection */
    DWORD waitingThread; /* the thread whose blocking call waits on it, while blocking */
    DWORD serial;        /* unique per record: socket numbers and addresses are reused */
};

/* Creates a socket of the protocol (6, 17 or 255) and registers its record; returns the
 * socket or INVALID_SOCKET with the error recorded. */
SOCKET CreateSocketRecord(INT nProtocol);
/* Registers an existing socket (an accepted one) with a record of the library heap and
 * the two secure-channel buffers; on failure records LN_ERROR_OUT_OF_MEMORY, closes
 * nothing and returns null. Takes the library lock. */
SocketRecord *RegisterSocketRecord(SOCKET hSocket);
/* Finds the handle's record; records LN_ERROR_INVALID_HANDLE or LN_ERROR_NOT_HANDLE_OWNER
 * and returns null on failure. The pointer is valid until the handle is released. */
SocketRecord *FindSocketRecord(SOCKET hSocket, BOOL bCheckOwner);
/* Tears the handle down (events, security, socket, heap, record); keeps the last error. */
VOID ReleaseSocketRecord(SOCKET hSocket);
INT EnumThreadSockets(SOCKET *lpHandles, INT nMax, BOOL bOwnOnly);
SOCKET FindSocketByWindow(HWND hWnd);
/* Marks the handle as waiting in a blocking call of the calling thread, showing the status
 * meanwhile. FALSE with LN_ERROR_OPERATION_IN_PROGRESS when a wait of the handle runs
 * already: code run from inside that wait (or another thread) must not take its mark away. */
BOOL BeginSocketWait(SocketRecord *record, INT nStatus);
/* Ends the mark made by BeginSocketWait; the status goes back to idle. */
VOID EndSocketWait(SocketRecord *record);
/* Whether the handle's wait, if any, is a blocking call of the calling thread. */
BOOL WaitingOnThisThread(const SocketRecord *record);
/* Releases every record on behalf of the calling thread and frees the table. */
VOID ReleaseAllSocketRecords();

/* ==== Connection control ============================================================= */

/* Converts a timeout argument: above 1000 it counts milliseconds. */
inline UINT TimeoutSeconds(UINT nTimeout) { return nTimeout > 1000 ? nTimeout / 1000 : nTimeout; }

/* ==== Event windows and dispatch ===================================================== */

BOOL RegisterEventWindowClass(HINSTANCE hModule);
LPCSTR GetEventWindowClassName();
BOOL AttachEventWindow(SOCKET hSocket, HWND hWnd);
INT SelectSocketEvents(SOCKET hSocket, HWND hWnd, UINT uMsg);
LRESULT CALLBACK EventWindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
LRESULT DispatchSocketEvent(SOCKET hSocket, UINT nEventId, DWORD dwError);
BOOL PostSocketEvent(SOCKET hSocket, UINT nEventId, DWORD dwError);
INT FreezeThreadEvents(SOCKET hSocket, BOOL bFreeze);
VOID RestoreEventWindows();
HWND CreateNotificationWindow(SOCKET hSocket);

/* ==== Listening and accepting ======================================================== */

int CALLBACK RecordPendingCaller(LPWSABUF lpCallerId, LPWSABUF lpCallerData, LPQOS lpSQOS,
                                 LPQOS lpGQOS, LPWSABUF lpCalleeId, LPWSABUF lpCalleeData,
                                 GROUP *g, DWORD_PTR dwCallbackData);

/* ==== Read and write ================================================================= */

/* Makes the handle's stream block with a data area of cbCapacity bytes; 1 or 0. */
INT CreateStreamBlock(SOCKET hSocket, DWORD cbCapacity);

/* ==== Secure channel ================================================================= */

/* Converts a wide credentials record into a new ANSI block of the library heap (freed by
 * the caller with LibFree); a null record gives null. FALSE with the error recorded. */
BOOL CredentialsToAnsi(const SECURITYCREDENTIALSW *lpWide, LPSECURITYCREDENTIALSA *lppAnsi);
BOOL LoadSecurityProvider();
VOID UnloadSecurityProvider();
VOID SendCloseNotify(SOCKET hSocket);
VOID ReleaseSecurityContext(SOCKET hSocket);
/* Application data of a secure handle: plaintext bytes handed out (0 at the end of the
 * connection) or taken and sent as one record; -1 with the error recorded. They wait by
 * themselves with the handle's timeout. */
INT SecureRead(SOCKET hSocket, LPVOID lpBuffer, INT cbBuffer);
INT SecureWrite(SOCKET hSocket, LPCVOID lpBuffer, INT cbBuffer);
/* Gives the handle its credentials: dwProtocol 0 becomes 11 in the caller's record, the
 * enabled protocols and the handle's own copy are set. FALSE with the error recorded. */
BOOL BindSocketCredentials(SOCKET hSocket, LPSECURITYCREDENTIALSA lpCredentials);
/* Acquires the platform's outbound credentials, with a certificate when one is named. */
BOOL AcquireClientCredentials(SOCKET hSocket, LPCSTR lpszCertStore, LPCSTR lpszCertName);
/* The whole client handshake on a connected blocking handle. */
BOOL StartClientHandshake(SOCKET hSocket);
/* Validates the server's certificate; LN_ERROR_SECURITY_CERTIFICATE when it fails. */
BOOL VerifyServerCertificate(SOCKET hSocket);
/* Switch SSL/TLS on or off on an open TCP connection: 0 or INET_ERROR with the error
 * recorded; they keep the handle's secure option bit in step. */
INT EnableSocketSecurity(SOCKET hSocket, LPSECURITYCREDENTIALSA lpCredentials);
INT DisableSocketSecurity(SOCKET hSocket);
/* Acquires the platform's inbound credentials with the named certificate (a server always
 * needs one). FALSE with the error recorded. */
BOOL AcquireServerCredentials(SOCKET hSocket, LPCSTR lpszCertStore, LPCSTR lpszCertName);
/* The whole server handshake on a freshly accepted blocking handle. */
BOOL ServerHandshake(SOCKET hSocket);

#endif

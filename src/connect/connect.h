/*
 * connect.h - connection management as the other parts use it: the end of a blocking wait,
 * aborts, options, and the pending caller of a listener.
 */
#ifndef CORVNET_CONNECT_H
#define CORVNET_CONNECT_H

#include "connect/address_list.h"
#include "core/internal.h"

/* The end of a blocking wait begun on the record, once the provider's select has returned
 * nReady (> 0 ready, 0 timed out, SOCKET_ERROR failed with nError): ends the wait (a record
 * that code run during the wait released goes with it: LN_ERROR_INVALID_HANDLE), and
 * examines the aborted flag (the handle is released: LN_ERROR_CONNECTION_ABORTED), the
 * cancel request (LN_ERROR_OPERATION_CANCELED), then the result (LN_ERROR_OPERATION_TIMEOUT
 * with INET_EVENT_TIMEOUT delivered, or the provider's error). Returns the record when the
 * socket is ready, else null. */
SocketRecord *FinishSocketWait(SOCKET hSocket, SocketRecord *record, int nReady, int nError);

/* The one blocking wait, which the blocking paths take (accept, read, write, handshake, lines
 * and streams through the reads; the connect keeps its own end, whose cancel and abort both
 * read LN_ERROR_OPERATION_CANCELED): marks the record waiting with nStatus
 * (BeginSocketWait), waits in the provider's select for the conditions (SELECT_READ,
 * SELECT_WRITE, SELECT_FAILED) up to nSeconds (0: no limit) while the blocking hook runs
 * the thread's messages, and ends as FinishSocketWait says: a cancel or an abort ends any
 * of them with the same errors. Returns the record when a condition was reported (the
 * conditions in *lpnReady when asked for), else null with the error recorded. */
SocketRecord *WaitOnSocket(SOCKET hSocket, SocketRecord *record, INT nStatus, DWORD dwConditions,
                           UINT nSeconds, int *lpnReady = nullptr);

/* Aborts the handle: a waiting one is marked (its wait releases it when it has unwound, and
 * a wait of the calling thread is cancelled), an idle one is reset and released at once.
 * 0, or INET_ERROR with the error recorded. */
INT AbortConnection(SOCKET hSocket, SocketRecord *record);

/* Sets one INET_OPTION_* bit on or off (INET_OPTION_SECURE switches the secure channel) and
 * keeps the record's options in step. 0, or INET_ERROR with the error recorded. */
INT ApplySocketOption(SOCKET hSocket, SocketRecord *record, DWORD dwOption, BOOL bEnable);

/* Run by the provider's WSAAccept: notes the caller waiting on the listener whose record is
 * dwCallbackData and leaves the connection queued. */
int CALLBACK RecordPendingCaller(LPWSABUF lpCallerId, LPWSABUF lpCallerData, LPQOS lpSQOS,
                                 LPQOS lpGQOS, LPWSABUF lpCalleeId, LPWSABUF lpCalleeData, GROUP *g,
                                 DWORD_PTR dwCallbackData);

/* Connects with an event window (async_connect.cpp). A connect to several addresses, or to a
 * name that only the resolver knows (lpAddresses null), tries them in turn at the port (host
 * order) on the handle's socket of the family nFamily (AF_INET6 takes IPv4 addresses
 * v4-mapped). StartAsyncConnect starts the look-up, or the first connect: FALSE with the
 * error recorded. */
BOOL StartAsyncConnect(SOCKET hSocket, SocketRecord *record, const ConnectAddresses *lpAddresses,
                       LPCSTR lpszHost, UINT nPort, INT nFamily);
/* Whether names can be looked up off the caller's thread (the system's thread pool). */
BOOL NameLookupsRunElsewhere();
/* The low word of the notification a finished look-up posts to the handle's window (its high
 * word the low word of the record's serial); the window's thread then calls
 * ContinueAfterNameLookup. */
#define NAME_LOOKUP_DONE 0x8000
VOID ContinueAfterNameLookup(SOCKET hSocket, SocketRecord *record);
/* A connect attempt of the handle failed with *lpdwError: TRUE when the next address is being
 * tried; FALSE when none is left, *lpdwError then the most telling failure of them all. */
BOOL TryNextConnectAddress(SOCKET hSocket, SocketRecord *record, DWORD *lpdwError);
/* Runs the exchange with the proxy on the handle, connected to the proxy and blocking, until
 * the tick count dwDeadline (proxy_connect.cpp): the record once the tunnel to the target
 * stands; null with the error recorded (the exchange's failure as an LN_ERROR_PROXY_* code,
 * or a wait's end), the handle left for the caller to release if it is still there. */
SocketRecord *RunProxyExchange(SOCKET hSocket, SocketRecord *record, struct ProxyExchange *x,
                               DWORD dwDeadline);

/* An event-driven connect through a proxy (proxy_connect.cpp). PrepareProxyTunnel gives the
 * handle, connecting to the proxy, its exchange for the target (the block taken over, freed
 * on failure too): FALSE with the error recorded. Once the connection to the proxy stands,
 * StartProxyTunnel sends the first message (TRUE: the exchange runs; FALSE for a handle
 * without one, or with *lpdwError when it could not start); the exchange then takes the
 * handle's notifications (TakeTunnelNotification TRUE) until it ends in FinishAsyncConnect.
 * ReleaseProxyTunnel is the released record's part. */
BOOL PrepareProxyTunnel(SOCKET hSocket, SocketRecord *record, struct ProxyExchange *x,
                        UINT nSeconds);
BOOL StartProxyTunnel(SOCKET hSocket, SocketRecord *record, DWORD *lpdwError);
BOOL TakeTunnelNotification(SOCKET hSocket, SocketRecord *record, WORD wEvent, WORD wError);
VOID ReleaseProxyTunnel(SocketRecord *record);

/* The record's part in its pending connect goes (a released record). */
VOID ReleasePendingConnect(SocketRecord *record);

#endif

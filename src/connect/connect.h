/*
 * connect.h - connection management as the other parts use it: the end of a blocking wait,
 * aborts, options, and the pending caller of a listener.
 */
#ifndef CORVNET_CONNECT_H
#define CORVNET_CONNECT_H

#include "core/internal.h"

/* The end of a blocking wait begun on the record, once the provider's select has returned
 * nReady (> 0 ready, 0 timed out, SOCKET_ERROR failed with nError): ends the wait (a record
 * that code run during the wait released goes with it: LN_ERROR_INVALID_HANDLE), and
 * examines the aborted flag (the handle is released: LN_ERROR_CONNECTION_ABORTED), the
 * cancel request (LN_ERROR_OPERATION_CANCELED), then the result (LN_ERROR_OPERATION_TIMEOUT
 * with INET_EVENT_TIMEOUT delivered, or the provider's error). Returns the record when the
 * socket is ready, else null. */
SocketRecord *FinishSocketWait(SOCKET hSocket, SocketRecord *record, int nReady, int nError);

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

#endif

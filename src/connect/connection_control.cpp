/*
 * connection_control.cpp - disconnect, abort, cancel, options, timeouts, shutdown, status.
 */
#include "core/internal.h"

extern "C" INT WINAPI InetDisconnect(SOCKET hSocket)
{
    InetSetLastError(LN_ERROR_NOT_IMPLEMENTED);
    return INET_ERROR;
}

extern "C" INT WINAPI InetAbortConnection(SOCKET hSocket)
{
    InetSetLastError(LN_ERROR_NOT_IMPLEMENTED);
    return INET_ERROR;
}

extern "C" INT WINAPI InetCancelBlockingCall(SOCKET hSocket)
{
    InetSetLastError(LN_ERROR_NOT_IMPLEMENTED);
    return INET_ERROR;
}

extern "C" SOCKET WINAPI InetGetBlockingSocket()
{
    InetSetLastError(LN_ERROR_NOT_IMPLEMENTED);
    return INVALID_SOCKET;
}

extern "C" INT WINAPI InetSetOption(SOCKET hSocket, DWORD dwOption, BOOL bEnable)
{
    InetSetLastError(LN_ERROR_NOT_IMPLEMENTED);
    return INET_ERROR;
}

extern "C" INT WINAPI InetGetOption(SOCKET hSocket, DWORD dwOption, LPBOOL lpbEnabled)
{
    InetSetLastError(LN_ERROR_NOT_IMPLEMENTED);
    return INET_ERROR;
}

extern "C" INT WINAPI InetSetTimeout(SOCKET hSocket, UINT nTimeout)
{
    InetSetLastError(LN_ERROR_NOT_IMPLEMENTED);
    return INET_ERROR;
}

extern "C" INT WINAPI InetGetTimeout(SOCKET hSocket)
{
    InetSetLastError(LN_ERROR_NOT_IMPLEMENTED);
    return INET_ERROR;
}

extern "C" INT WINAPI InetShutdown(SOCKET hSocket, DWORD dwOptions)
{
    InetSetLastError(LN_ERROR_NOT_IMPLEMENTED);
    return INET_ERROR;
}

extern "C" INT WINAPI InetGetStatus(SOCKET hSocket)
{
    InetSetLastError(LN_ERROR_NOT_IMPLEMENTED);
    return INET_ERROR;
}

extern "C" BOOL WINAPI InetIsConnected(SOCKET hSocket)
{
    InetSetLastError(LN_ERROR_NOT_IMPLEMENTED);
    return FALSE;
}

extern "C" BOOL WINAPI InetIsConnectionClosed(SOCKET hSocket)
{
    InetSetLastError(LN_ERROR_NOT_IMPLEMENTED);
    return FALSE;
}

extern "C" BOOL WINAPI InetIsListening(SOCKET hSocket)
{
    InetSetLastError(LN_ERROR_NOT_IMPLEMENTED);
    return FALSE;
}

extern "C" BOOL WINAPI InetIsBlocking(SOCKET hSocket)
{
    InetSetLastError(LN_ERROR_NOT_IMPLEMENTED);
    return FALSE;
}

/*
 * listen_accept.cpp - listening handles, accepting and rejecting connections.
 */
#include "core/internal.h"

extern "C" SOCKET WINAPI InetListen(DWORD dwAddress, UINT nLocalPort)
{
    InetSetLastError(LN_ERROR_NOT_IMPLEMENTED);
    return INVALID_SOCKET;
}

extern "C" SOCKET WINAPI InetListenExA(DWORD dwAddress, UINT nLocalPort, UINT nBacklog, DWORD dwOptions)
{
    InetSetLastError(LN_ERROR_NOT_IMPLEMENTED);
    return INVALID_SOCKET;
}

extern "C" SOCKET WINAPI InetListenExW(DWORD dwAddress, UINT nLocalPort, UINT nBacklog, DWORD dwOptions)
{
    InetSetLastError(LN_ERROR_NOT_IMPLEMENTED);
    return INVALID_SOCKET;
}

extern "C" SOCKET WINAPI InetAsyncListen(DWORD dwAddress, UINT nLocalPort, HWND hEventWnd, UINT uEventMsg)
{
    InetSetLastError(LN_ERROR_NOT_IMPLEMENTED);
    return INVALID_SOCKET;
}

extern "C" SOCKET WINAPI InetAsyncListenExA(DWORD dwLocalAddress, UINT nLocalPort, UINT nBacklog, DWORD dwOptions, HWND hEventWnd, UINT uEventMsg)
{
    InetSetLastError(LN_ERROR_NOT_IMPLEMENTED);
    return INVALID_SOCKET;
}

extern "C" SOCKET WINAPI InetAsyncListenExW(DWORD dwLocalAddress, UINT nLocalPort, UINT nBacklog, DWORD dwOptions, HWND hEventWnd, UINT uEventMsg)
{
    InetSetLastError(LN_ERROR_NOT_IMPLEMENTED);
    return INVALID_SOCKET;
}

extern "C" SOCKET WINAPI InetAccept(SOCKET hSocket, UINT nTimeout)
{
    InetSetLastError(LN_ERROR_NOT_IMPLEMENTED);
    return INVALID_SOCKET;
}

extern "C" SOCKET WINAPI InetAcceptExA(SOCKET hSocket, UINT nTimeout, DWORD dwOptions, LPSECURITYCREDENTIALSA lpCredentials)
{
    InetSetLastError(LN_ERROR_NOT_IMPLEMENTED);
    return INVALID_SOCKET;
}

extern "C" SOCKET WINAPI InetAcceptExW(SOCKET hSocket, UINT nTimeout, DWORD dwOptions, LPSECURITYCREDENTIALSW lpCredentials)
{
    InetSetLastError(LN_ERROR_NOT_IMPLEMENTED);
    return INVALID_SOCKET;
}

extern "C" SOCKET WINAPI InetAsyncAccept(SOCKET hSocket, UINT nTimeout, HWND hEventWnd, UINT uEventMsg)
{
    InetSetLastError(LN_ERROR_NOT_IMPLEMENTED);
    return INVALID_SOCKET;
}

extern "C" SOCKET WINAPI InetAsyncAcceptExA(SOCKET hSocket, UINT nTimeout, DWORD dwOptions, LPSECURITYCREDENTIALSA lpCredentials, HWND hEventWnd, UINT uEventMsg)
{
    InetSetLastError(LN_ERROR_NOT_IMPLEMENTED);
    return INVALID_SOCKET;
}

extern "C" SOCKET WINAPI InetAsyncAcceptExW(SOCKET hSocket, UINT nTimeout, DWORD dwOptions, LPSECURITYCREDENTIALSW lpCredentials, HWND hEventWnd, UINT uEventMsg)
{
    InetSetLastError(LN_ERROR_NOT_IMPLEMENTED);
    return INVALID_SOCKET;
}

extern "C" BOOL WINAPI InetReject(SOCKET hSocket)
{
    InetSetLastError(LN_ERROR_NOT_IMPLEMENTED);
    return FALSE;
}

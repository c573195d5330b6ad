/*
 * client_connect.cpp - opens client handles: TCP connections, UDP and raw handles.
 */
#include "core/internal.h"

extern "C" SOCKET WINAPI InetConnectA(LPCSTR lpszRemoteHost, UINT nRemotePort, INT nProtocol, UINT nTimeout)
{
    InetSetLastError(LN_ERROR_NOT_IMPLEMENTED);
    return INVALID_SOCKET;
}

extern "C" SOCKET WINAPI InetConnectW(LPCWSTR lpszRemoteHost, UINT nRemotePort, INT nProtocol, UINT nTimeout)
{
    InetSetLastError(LN_ERROR_NOT_IMPLEMENTED);
    return INVALID_SOCKET;
}

extern "C" SOCKET WINAPI InetConnectExA(LPCSTR lpszRemoteHost, UINT nRemotePort, INT nProtocol, UINT nTimeout, DWORD dwOptions, DWORD dwLocalAddress, UINT nLocalPort, LPSECURITYCREDENTIALSA lpCredentials)
{
    InetSetLastError(LN_ERROR_NOT_IMPLEMENTED);
    return INVALID_SOCKET;
}

extern "C" SOCKET WINAPI InetConnectExW(LPCWSTR lpszRemoteHost, UINT nRemotePort, INT nProtocol, UINT nTimeout, DWORD dwOptions, DWORD dwLocalAddress, UINT nLocalPort, LPSECURITYCREDENTIALSW lpCredentials)
{
    InetSetLastError(LN_ERROR_NOT_IMPLEMENTED);
    return INVALID_SOCKET;
}

extern "C" SOCKET WINAPI InetAsyncConnectA(LPCSTR lpszRemoteHost, UINT nRemotePort, INT nProtocol, UINT nTimeout, HWND hEventWnd, UINT uEventMsg)
{
    InetSetLastError(LN_ERROR_NOT_IMPLEMENTED);
    return INVALID_SOCKET;
}

extern "C" SOCKET WINAPI InetAsyncConnectW(LPCWSTR lpszRemoteHost, UINT nRemotePort, INT nProtocol, UINT nTimeout, HWND hEventWnd, UINT uEventMsg)
{
    InetSetLastError(LN_ERROR_NOT_IMPLEMENTED);
    return INVALID_SOCKET;
}

extern "C" SOCKET WINAPI InetAsyncConnectExA(LPCSTR lpszRemoteHost, UINT nRemotePort, INT nProtocol, UINT nTimeout, DWORD dwOptions, DWORD dwLocalAddress, UINT nLocalPort, LPSECURITYCREDENTIALSA lpCredentials, HWND hEventWnd, UINT uEventMsg)
{
    InetSetLastError(LN_ERROR_NOT_IMPLEMENTED);
    return INVALID_SOCKET;
}

extern "C" SOCKET WINAPI InetAsyncConnectExW(LPCWSTR lpszRemoteHost, UINT nRemotePort, INT nProtocol, UINT nTimeout, DWORD dwOptions, DWORD dwLocalAddress, UINT nLocalPort, LPSECURITYCREDENTIALSW lpCredentials, HWND hEventWnd, UINT uEventMsg)
{
    InetSetLastError(LN_ERROR_NOT_IMPLEMENTED);
    return INVALID_SOCKET;
}

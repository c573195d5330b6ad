/*
 * read_write.cpp - raw reads and writes on a handle and the readiness queries.
 */
#include "core/internal.h"

extern "C" INT WINAPI InetRead(SOCKET hSocket, LPVOID lpBuffer, INT cbBuffer)
{
    InetSetLastError(LN_ERROR_NOT_IMPLEMENTED);
    return INET_ERROR;
}

extern "C" INT WINAPI InetReadEx(SOCKET hSocket, LPVOID lpBuffer, INT cbBuffer, DWORD dwReserved, LPDWORD lpdwRemoteAddress, LPUINT lpnRemotePort)
{
    InetSetLastError(LN_ERROR_NOT_IMPLEMENTED);
    return INET_ERROR;
}

extern "C" INT WINAPI InetWrite(SOCKET hSocket, LPCVOID lpBuffer, INT cbBuffer)
{
    InetSetLastError(LN_ERROR_NOT_IMPLEMENTED);
    return INET_ERROR;
}

extern "C" INT WINAPI InetWriteEx(SOCKET hSocket, LPCVOID lpBuffer, INT cbBuffer, DWORD dwReserved, DWORD dwRemoteAddress, UINT nRemotePort)
{
    InetSetLastError(LN_ERROR_NOT_IMPLEMENTED);
    return INET_ERROR;
}

extern "C" INT WINAPI InetFlush(SOCKET hSocket)
{
    InetSetLastError(LN_ERROR_NOT_IMPLEMENTED);
    return INET_ERROR;
}

extern "C" BOOL WINAPI InetIsReadable(SOCKET hSocket, DWORD dwTimeout, LPDWORD lpdwAvail)
{
    InetSetLastError(LN_ERROR_NOT_IMPLEMENTED);
    return FALSE;
}

extern "C" BOOL WINAPI InetIsWritable(SOCKET hSocket, DWORD dwTimeout)
{
    InetSetLastError(LN_ERROR_NOT_IMPLEMENTED);
    return FALSE;
}

extern "C" BOOL WINAPI InetIsUrgent(SOCKET hSocket)
{
    InetSetLastError(LN_ERROR_NOT_IMPLEMENTED);
    return FALSE;
}

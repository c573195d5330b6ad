/*
 * secure_io_stubs.cpp - record input and output of a secure handle, until the secure
 * channel exists. Both fail cleanly, so a read or write on a handle marked secure reports
 * LN_ERROR_SECURITY_NOT_INITIALIZED instead of moving plain bytes.
 */
#include "core/internal.h"

INT SecureRead(SOCKET hSocket, LPVOID lpBuffer, INT cbBuffer)
{
    InetSetLastError(LN_ERROR_SECURITY_NOT_INITIALIZED);
    return INET_ERROR;
}

INT SecureWrite(SOCKET hSocket, LPCVOID lpBuffer, INT cbBuffer)
{
    InetSetLastError(LN_ERROR_SECURITY_NOT_INITIALIZED);
    return INET_ERROR;
}

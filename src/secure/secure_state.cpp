/*
 * secure_state.cpp - the secure state of a handle: made when the handle becomes secure,
 * gone with the handle. Plain handles carry none, so a UDP or plain TCP handle never pays
 * for the two record buffers.
 */
#include "secure/secure.h"

SecureState *CreateSecureState(SOCKET hSocket)
{
    SocketRecord *record = FindSocketRecord(hSocket, FALSE);
    if (!record)
        return nullptr;
    if (record->secure)
        return record->secure;
    SecureState *secure = static_cast<SecureState *>(SocketAlloc(hSocket, sizeof(SecureState)));
    if (secure) {
        secure->encryptedInput = static_cast<LPBYTE>(SocketAlloc(hSocket, SECURE_BUFFER_SIZE));
        secure->decryptedData = static_cast<LPBYTE>(SocketAlloc(hSocket, SECURE_BUFFER_SIZE));
    }
    if (!secure || !secure->encryptedInput || !secure->decryptedData) {
        if (secure) {
            SocketFree(hSocket, secure->encryptedInput);
            SocketFree(hSocket, secure->decryptedData);
            SocketFree(hSocket, secure);
        }
        SetLastLibraryError(LN_ERROR_OUT_OF_MEMORY);
        return nullptr;
    }
    record->secure = secure;
    return secure;
}

VOID FreeSecureState(SocketRecord *record)
{
    SecureState *secure = record->secure;
    if (!secure)
        return;
    record->secure = nullptr;
    LibFree(secure->credentialsCopy);
    /* The buffers and texts are on the handle's heap, which goes with the handle. */
    SocketFree(record->socket, secure->encryptedInput);
    SocketFree(record->socket, secure->decryptedData);
    SocketFree(record->socket, secure);
}

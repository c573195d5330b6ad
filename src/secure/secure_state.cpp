/*
 * secure_state.cpp - the secure state of a handle: made when the handle becomes secure,
 * gone with the handle. Plain handles carry none, so a UDP or plain TCP handle never pays
 * for the two record buffers; a secure one pays for a record's room in each.
 */
#include "secure/secure.h"

SecureState *CreateSecureState(SOCKET hSocket)
{
    SocketRecord *record = FindSocketRecord(hSocket, FALSE);
    if (!record)
        return nullptr;
    if (record->secure)
        return record->secure;
    /* On the library's heap: a handle heap of its own would cost a secure handle more than
     * its buffers. */
    SecureState *secure = static_cast<SecureState *>(LibAlloc(sizeof(SecureState)));
    if (secure) {
        secure->encryptedInput = static_cast<LPBYTE>(LibAlloc(SECURE_INPUT_SIZE));
        secure->decryptedData = static_cast<LPBYTE>(LibAlloc(SECURE_PLAINTEXT_SIZE));
        secure->inputCapacity = SECURE_INPUT_SIZE;
    }
    if (!secure || !secure->encryptedInput || !secure->decryptedData) {
        if (secure) {
            LibFree(secure->encryptedInput);
            LibFree(secure->decryptedData);
            LibFree(secure);
        }
        SetLastLibraryError(LN_ERROR_OUT_OF_MEMORY);
        return nullptr;
    }
    record->secure = secure;
    return secure;
}

BOOL ReserveSecureInput(SecureState *secure, DWORD cbNeeded)
{
    if (cbNeeded <= secure->inputCapacity)
        return TRUE;
    if (cbNeeded > SECURE_INPUT_LIMIT) {
        SetLastLibraryError(LN_ERROR_SECURITY_CONTEXT);
        return FALSE;
    }
    DWORD capacity = secure->inputCapacity;
    while (capacity < cbNeeded)
        capacity *= 2;
    if (capacity > SECURE_INPUT_LIMIT)
        capacity = SECURE_INPUT_LIMIT;
    LPBYTE grown = static_cast<LPBYTE>(LibAlloc(capacity));
    if (!grown) {
        SetLastLibraryError(LN_ERROR_OUT_OF_MEMORY);
        return FALSE;
    }
    CopyMemory(grown, secure->encryptedInput, secure->undecryptedCount);
    LibFree(secure->encryptedInput);
    secure->encryptedInput = grown;
    secure->inputCapacity = capacity;
    return TRUE;
}

VOID FreeSecureState(SocketRecord *record)
{
    SecureState *secure = record->secure;
    if (!secure)
        return;
    record->secure = nullptr;
    LibFree(secure->credentialsCopy);
    /* The state, its buffers and the host name are the library heap's; the certificate
     * texts are on the handle's heap, which goes with the handle. */
    LibFree(secure->hostNameW);
    LibFree(secure->pendingOutput);
    LibFree(secure->encryptedInput);
    LibFree(secure->decryptedData);
    LibFree(secure);
}

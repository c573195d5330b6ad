/*
 * platform_credentials.cpp - what a secure handle negotiates with: its own copy of the
 * caller's credentials record, the certificate store it names (a system store or a PFX
 * file), the certificate found there, and the platform credentials handle acquired for the
 * client or the server side.
 */
#include "secure/secure.h"

#define STORE_OPTION_BITS (CREDENTIAL_USERSTORE | CREDENTIAL_MACHINESTORE | CREDENTIAL_PFXFILE)
#define FRIENDLY_NAME_BYTES 512
#define LEGACY_PROTOCOLS (SECURITY_PROTOCOL_SSL2 | SECURITY_PROTOCOL_SSL3 | SECURITY_PROTOCOL_PCT1)
#define TLS_VERSIONS                                                                               \
    (SECURITY_PROTOCOL_TLS1_0 | SECURITY_PROTOCOL_TLS1_1 | SECURITY_PROTOCOL_TLS1_2 |              \
     SECURITY_PROTOCOL_TLS1_3)

/* The platform's bits of each TLS version the caller can name. The TLS1 bit stands for the
 * versions that are not deprecated (RFC 8996), 1.2 and 1.3; 1.0 and 1.1 only when named. */
static const struct {
    DWORD protocol, client, server;
} kTlsVersions[] = {
    {SECURITY_PROTOCOL_TLS1_0, SP_PROT_TLS1_0_CLIENT, SP_PROT_TLS1_0_SERVER},
    {SECURITY_PROTOCOL_TLS1_1, SP_PROT_TLS1_1_CLIENT, SP_PROT_TLS1_1_SERVER},
    {SECURITY_PROTOCOL_TLS1_2 | SECURITY_PROTOCOL_TLS1, SP_PROT_TLS1_2_CLIENT,
     SP_PROT_TLS1_2_SERVER},
    {SECURITY_PROTOCOL_TLS1_3 | SECURITY_PROTOCOL_TLS1, SP_PROT_TLS1_3_CLIENT,
     SP_PROT_TLS1_3_SERVER},
};

/* The secure state of a handle the caller owns, or null with the error recorded. */
static SecureState *OwnSecureState(SOCKET hSocket)
{
    if (!FindSocketRecord(hSocket, TRUE))
        return nullptr;
    return CreateSecureState(hSocket);
}

BOOL BindSocketCredentials(SOCKET hSocket, LPSECURITYCREDENTIALSA lpCredentials)
{
    SecureState *secure = OwnSecureState(hSocket);
    if (!secure)
        return FALSE;
    SECURITYCREDENTIALSA none = {};
    none.dwSize = sizeof(none);
    LPSECURITYCREDENTIALSA credentials = lpCredentials ? lpCredentials : &none;
    /* The library default is TLS (1.2 and 1.3); the caller's record says so afterwards. */
    if (credentials->dwProtocol == 0)
        credentials->dwProtocol = SECURITY_PROTOCOL_TLS1;
    /* SSL 2, SSL 3 and PCT are broken beyond repair: they are never negotiated. */
    if ((credentials->dwProtocol & LEGACY_PROTOCOLS) &&
        !(credentials->dwProtocol & (SECURITY_PROTOCOL_TLS1 | TLS_VERSIONS))) {
        SetLastLibraryError(LN_ERROR_SECURITY_CREDENTIALS);
        return FALSE;
    }
    secure->enabledProtocols = credentials->dwProtocol;
    return InetCreateSecurityCredentialsA(credentials->dwProtocol, credentials->dwOptions,
                                          credentials->lpszUserName, credentials->lpszPassword,
                                          credentials->lpszCertStore, credentials->lpszCertName,
                                          nullptr, &secure->credentialsCopy);
}

/* The platform's protocol bits for the handle's enabled protocols, for one side. */
static DWORD PlatformProtocols(const SecureState *secure, BOOL bServer)
{
    DWORD bits = 0;
    for (const auto &version : kTlsVersions)
        if (secure->enabledProtocols & version.protocol)
            bits |= bServer ? version.server : version.client;
    return bits;
}

/* Opens the PFX file named lpszFile with the password into the handle's store. */
static BOOL OpenPfxStore(SecureState *secure, LPCSTR lpszFile, LPCSTR lpszPassword, BOOL bServer)
{
    if (!g_security.PFXIsPFXBlob || !g_security.PFXImportCertStore) {
        SetLastLibraryError(LN_ERROR_SECURITY_CREDENTIALS);
        return FALSE;
    }
    if (!lpszFile || !*lpszFile) {
        SetLastLibraryError(LN_ERROR_INVALID_FILE_NAME);
        return FALSE;
    }
    HANDLE file = PlatCreateFileA(lpszFile, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        SetLastLibraryError(LN_ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    HANDLE mapping = PlatCreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    LPVOID view = mapping ? PlatMapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0) : nullptr;
    if (!view) {
        if (mapping)
            CloseHandle(mapping);
        CloseHandle(file);
        SetLastLibraryError(LN_ERROR_INVALID_FILE_TYPE);
        return FALSE;
    }
    AnsiToWideArg password(lpszPassword && *lpszPassword ? lpszPassword : nullptr);
    CRYPT_DATA_BLOB blob = {PlatGetFileSize(file, nullptr), static_cast<BYTE *>(view)};
    if (password.ok() && g_security.PFXIsPFXBlob(&blob)) {
        /* A server's key is held by the store's own context and may be read out of it, so
         * that a server half that signs for itself (RSA-PSS, for TLS 1.3) can take it; a
         * platform without those flags (before Vista) imports as it always did. A client's
         * goes into the key container as before: Wine's client reads it from there. */
        if (bServer)
            secure->certStore = g_security.PFXImportCertStore(&blob, password.get(),
                                                              CRYPT_USER_KEYSET | CRYPT_EXPORTABLE |
                                                                  PKCS12_NO_PERSIST_KEY);
        if (!secure->certStore)
            secure->certStore =
                g_security.PFXImportCertStore(&blob, password.get(), CRYPT_USER_KEYSET);
    }
    UnmapViewOfFile(view);
    CloseHandle(mapping);
    CloseHandle(file);
    if (!secure->certStore) {
        SetLastLibraryError(LN_ERROR_SECURITY_CREDENTIALS);
        return FALSE;
    }
    return TRUE;
}

BOOL OpenCertificateStore(SOCKET hSocket, LPCSTR lpszCertStore, BOOL bServer)
{
    SecureState *secure = OwnSecureState(hSocket);
    if (!secure)
        return FALSE;
    const SECURITYCREDENTIALSA *copy = secure->credentialsCopy;
    /* The bits above the store's say which certificate verdicts to accept. */
    DWORD options = copy ? copy->dwOptions & STORE_OPTION_BITS : 0;
    if (options == 0)
        options = CREDENTIAL_USERSTORE;
    if (secure->certStore) {
        g_security.CertCloseStore(secure->certStore, 0);
        secure->certStore = nullptr;
    }
    if (options & CREDENTIAL_PFXFILE)
        return OpenPfxStore(secure, lpszCertStore, copy ? copy->lpszPassword : nullptr, bServer);

    AnsiToWideArg name(lpszCertStore && *lpszCertStore ? lpszCertStore : "MY");
    if (!name.ok())
        return FALSE;
    if (options & CREDENTIAL_MACHINESTORE)
        secure->certStore = g_security.CertOpenStore(
            CERT_STORE_PROV_SYSTEM_W, 0, 0,
            CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_OPEN_EXISTING_FLAG, name.get());
    if (!secure->certStore && (options & CREDENTIAL_USERSTORE))
        secure->certStore = g_security.CertOpenStore(
            CERT_STORE_PROV_SYSTEM_W, 0, 0,
            CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_OPEN_EXISTING_FLAG, name.get());
    if (!secure->certStore) {
        SetLastLibraryError(LN_ERROR_SECURITY_CREDENTIALS);
        return FALSE;
    }
    return TRUE;
}

// Looks for an exact friendly name, then for a subject containing the name. The caller must free
// the certificate returned. Null may come back without a recorded error; AcquireCredentials
// records one.
PCCERT_CONTEXT FindCertificate(SOCKET hSocket, LPCSTR lpszCertName)
{
    SocketRecord *record = FindSocketRecord(hSocket, TRUE);
    if (!record || !record->secure || !record->secure->certStore || !lpszCertName || !*lpszCertName)
        return nullptr;
    HCERTSTORE store = record->secure->certStore;
    AnsiToWideArg wanted(lpszCertName);
    if (wanted.ok()) {
        /* By friendly name first, in store order. */
        PCCERT_CONTEXT certificate = nullptr;
        // Each call frees the certificate passed in and returns the next, so the loop must not
        // free any itself. After the last one the pointer is null and nothing is left to release.
        while ((certificate = g_security.CertEnumCertificatesInStore(store, certificate))) {
            WCHAR friendly[FRIENDLY_NAME_BYTES / sizeof(WCHAR)];
            // Set again on each pass because the call overwrites it with the size of the property.
            // A friendly name longer than the buffer makes the call fail, and that certificate is
            // passed over here.
            DWORD cb = sizeof(friendly);
            if (g_security.CertGetCertificateContextProperty(
                    certificate, CERT_FRIENDLY_NAME_PROP_ID, friendly, &cb) &&
                cb >= sizeof(WCHAR)) {
                // Ensures a terminator inside the data returned: 12 bytes are 6 characters, so
                // index 5 is set to 0. The test for at least one character above keeps the index
                // from going below 0.
                friendly[cb / sizeof(WCHAR) - 1] = 0;
                if (lstrcmpiW(friendly, wanted.get()) == 0)
                    return certificate; /* the enumeration's reference is the caller's */
            }
        }
    }
    // The fallback ignores case and matches part of the subject, so a short name can match several
    // certificates; the first one found is returned.
    return g_security.CertFindCertificateInStore(store, X509_ASN_ENCODING, 0,
                                                 CERT_FIND_SUBJECT_STR_A, lpszCertName, nullptr);
}

/* Acquires the side's platform credentials with the handle's SCHANNEL_CRED. */
static BOOL AcquireWithSchannelCred(SecureState *secure, ULONG fCredentialUse)
{
    TimeStamp expiry;
    CredHandle fresh = {};
    secure->lastSecurityStatus = g_security.table.AcquireCredentialsHandleA(
        nullptr, const_cast<LPSTR>(UNISP_NAME_A), fCredentialUse, nullptr, &secure->schannelCred,
        nullptr, nullptr, &fresh, &expiry);
    if (secure->lastSecurityStatus != SEC_E_OK)
        return FALSE;
    if (secure->sharedCredentials)
        DropSharedCredentials(secure);
    else if (secure->credentials.dwLower || secure->credentials.dwUpper)
        g_security.table.FreeCredentialsHandle(&secure->credentials);
    secure->credentials = fresh;
    return TRUE;
}

/* Both sides: the store and certificate when one is named (always for the server), the
 * SCHANNEL_CRED, the acquisition. */
static BOOL AcquireCredentials(SOCKET hSocket, LPCSTR lpszCertStore, LPCSTR lpszCertName,
                               BOOL bServer)
{
    if (!SecurityReady())
        return FALSE;
    SecureState *secure = OwnSecureState(hSocket);
    if (!secure)
        return FALSE;
    /* A store is opened (a PFX imported) and credentials acquired once per configuration. */
    if (TakeSharedCredentials(secure, bServer))
        return TRUE;
    PCCERT_CONTEXT certificate = nullptr;
    if (bServer || (lpszCertName && *lpszCertName)) {
        if (!OpenCertificateStore(hSocket, lpszCertStore, bServer))
            return FALSE;
        certificate = FindCertificate(hSocket, lpszCertName);
        if (!certificate) {
            SetLastLibraryError(LN_ERROR_SECURITY_CREDENTIALS);
            return FALSE;
        }
    }
    ZeroMemory(&secure->schannelCred, sizeof(secure->schannelCred));
    secure->schannelCred.dwVersion = SCHANNEL_CRED_VERSION;
    if (certificate) {
        secure->schannelCred.cCreds = 1;
        secure->schannelCred.paCred = &certificate;
    }
    secure->schannelCred.grbitEnabledProtocols = PlatformProtocols(secure, bServer);
    /* The client checks the server's certificate itself, after the handshake. */
    if (!bServer)
        secure->schannelCred.dwFlags = SCH_CRED_NO_DEFAULT_CREDS | SCH_CRED_MANUAL_CRED_VALIDATION;
    BOOL acquired =
        AcquireWithSchannelCred(secure, bServer ? SECPKG_CRED_INBOUND : SECPKG_CRED_OUTBOUND);
    secure->schannelCred.cCreds = 0;
    secure->schannelCred.paCred = nullptr;
    if (certificate)
        g_security.CertFreeCertificateContext(certificate);
    if (!acquired) {
        SetLastLibraryError(LN_ERROR_SECURITY_CREDENTIALS);
        return FALSE;
    }
    /* A handle whose entry cannot be made fails as any other short allocation does. */
    return ShareCredentials(secure, bServer);
}

BOOL AcquireServerCredentials(SOCKET hSocket, LPCSTR lpszCertStore, LPCSTR lpszCertName)
{
    return AcquireCredentials(hSocket, lpszCertStore, lpszCertName, TRUE);
}

BOOL AcquireClientCredentials(SOCKET hSocket, LPCSTR lpszCertStore, LPCSTR lpszCertName)
{
    return AcquireCredentials(hSocket, lpszCertStore, lpszCertName, FALSE);
}

// Called by HandshakeLoop when the server asks for a client certificate. It takes the issuers the
// server accepts, tries matching certificates from the handle's store, and replaces the
// credentials with the first that can be acquired. Without an open store it returns FALSE and
// changes no credentials.
BOOL SelectClientCertificate(SOCKET hSocket)
{
    if (!SecurityReady())
        return FALSE;
    SecureState *secure = OwnSecureState(hSocket);
    if (!secure)
        return FALSE;
    SecPkgContext_IssuerListInfoEx issuers = {};
    secure->lastSecurityStatus = g_security.table.QueryContextAttributesA(
        &secure->context, SECPKG_ATTR_ISSUER_LIST_EX, &issuers);
    if (secure->lastSecurityStatus != SEC_E_OK)
        return FALSE;
    CERT_CHAIN_FIND_BY_ISSUER_PARA para = {};
    para.cbSize = sizeof(para);
    para.pszUsageIdentifier = szOID_PKIX_KP_CLIENT_AUTH;
    para.cIssuer = issuers.cIssuers;
    para.rgIssuer = issuers.aIssuers;
    BOOL chosen = FALSE;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    // Each search frees the chain passed in and continues after it. The loop ends with chain null
    // when nothing more matches, or with chain still held when one was chosen.
    while (!chosen && secure->certStore &&
           (chain = g_security.CertFindChainInStore(secure->certStore, X509_ASN_ENCODING, 0,
                                                    CERT_CHAIN_FIND_BY_ISSUER, &para, chain))) {
        // The first element of the first simple chain is the end certificate; those after it are
        // its issuers.
        PCCERT_CONTEXT certificate = chain->rgpChain[0]->rgpElement[0]->pCertContext;
        // The rest of schannelCred, such as protocols and flags, is kept from AcquireCredentials.
        // As there, the pointer to the local is cleared after the call.
        secure->schannelCred.cCreds = 1;
        secure->schannelCred.paCred = &certificate;
        chosen = AcquireWithSchannelCred(secure, SECPKG_CRED_OUTBOUND);
        secure->schannelCred.cCreds = 0;
        secure->schannelCred.paCred = nullptr;
    }
    if (chain)
        g_security.CertFreeCertificateChain(chain);
    // The provider allocated the issuer list, and para points into it, so it is freed only after
    // the search is over.
    if (issuers.aIssuers)
        g_security.table.FreeContextBuffer(issuers.aIssuers);
    return chosen;
}

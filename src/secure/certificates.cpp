/*
 * certificates.cpp - the client's check of the server's certificate, and the security
 * information a handle reports (InetGetSecurityInformation).
 *
 * The client credentials ask the platform not to validate the server, so the check here is
 * the only one: the chain is built with the default engine, the platform's SSL policy is
 * applied with the name the application connected to, and the chain's own trust status is
 * read as well, since a policy may pass a chain that ends in an issuer nobody knows.
 * Certificates fail closed: a connection with any fault is kept only when the credentials
 * opt in to every class of fault the certificate has (CREDENTIAL_ACCEPT_*).
 */
#include "provider/address_text.h"
#include "secure/secure.h"
#include <stddef.h>

/* The SSL policy's checks to skip (HTTPSPolicyCallbackData.fdwChecks), one per fault class
 * that has one; they let the check look past a fault it has found to the next one. */
#define POLICY_IGNORE_UNKNOWN_CA 0x00000100
#define POLICY_IGNORE_CERT_CN_INVALID 0x00001000
#define POLICY_IGNORE_CERT_DATE_INVALID 0x00002000

/* The layouts a caller's compiler gives the records: 72 and 88 bytes on 32 bits, 80 and 96
 * on 64. */
static_assert(sizeof(SECURITYINFOA) == (sizeof(void *) == 8 ? 80 : 72),
              "the security information record");
static_assert(sizeof(SECURITYINFOW) == sizeof(SECURITYINFOA), "both forms have the same layout");
static_assert(sizeof(SECURITYINFOEXA) == sizeof(SECURITYINFOA) + 16 &&
                  sizeof(SECURITYINFOEXW) == sizeof(SECURITYINFOEXA),
              "the long record is the short one and 16 bytes, in both forms");
static_assert(offsetof(SECURITYINFOEXA, lpszCertSubject) ==
                      offsetof(SECURITYINFOA, lpszCertSubject) &&
                  offsetof(SECURITYINFOA, lpszCertIssuer) == 64,
              "the long record begins with the short one");
#ifndef _WIN64
static_assert(sizeof(CERT_CHAIN_PARA) == 16, "the chain parameters carry no extra fields");
static_assert(sizeof(HTTPSPolicyCallbackData) == 16, "the SSL policy's extra parameters");
static_assert(sizeof(CERT_CHAIN_POLICY_PARA) == 12 && sizeof(CERT_CHAIN_POLICY_STATUS) == 20,
              "the policy call's records");
#else
static_assert(sizeof(CERT_CHAIN_PARA) == 32 && sizeof(HTTPSPolicyCallbackData) == 24 &&
                  sizeof(CERT_CHAIN_POLICY_PARA) == 16 && sizeof(CERT_CHAIN_POLICY_STATUS) == 24,
              "the chain and policy records carry no extra fields");
#endif

struct ValueMap {
    DWORD from;
    DWORD to;
};

/* The first entry whose key is the value, or the fallback. */
template <size_t N> static DWORD MapValue(const ValueMap (&table)[N], DWORD value, DWORD other)
{
    for (const ValueMap &entry : table)
        if (entry.from == value)
            return entry.to;
    return other;
}

/* Each platform protocol, client and server side, with the family dwProtocol reports (every
 * TLS version as TLS 1) and the exact version dwProtocolVersion reports. */
static const struct {
    DWORD platform, family, version;
} kProtocols[] = {
    {SP_PROT_PCT1_CLIENT, SECURITY_PROTOCOL_PCT1, SECURITY_PROTOCOL_PCT1},
    {SP_PROT_PCT1_SERVER, SECURITY_PROTOCOL_PCT1, SECURITY_PROTOCOL_PCT1},
    {SP_PROT_SSL2_CLIENT, SECURITY_PROTOCOL_SSL2, SECURITY_PROTOCOL_SSL2},
    {SP_PROT_SSL2_SERVER, SECURITY_PROTOCOL_SSL2, SECURITY_PROTOCOL_SSL2},
    {SP_PROT_SSL3_CLIENT, SECURITY_PROTOCOL_SSL3, SECURITY_PROTOCOL_SSL3},
    {SP_PROT_SSL3_SERVER, SECURITY_PROTOCOL_SSL3, SECURITY_PROTOCOL_SSL3},
    {SP_PROT_TLS1_0_CLIENT, SECURITY_PROTOCOL_TLS1, SECURITY_PROTOCOL_TLS1_0},
    {SP_PROT_TLS1_0_SERVER, SECURITY_PROTOCOL_TLS1, SECURITY_PROTOCOL_TLS1_0},
    {SP_PROT_TLS1_1_CLIENT, SECURITY_PROTOCOL_TLS1, SECURITY_PROTOCOL_TLS1_1},
    {SP_PROT_TLS1_1_SERVER, SECURITY_PROTOCOL_TLS1, SECURITY_PROTOCOL_TLS1_1},
    {SP_PROT_TLS1_2_CLIENT, SECURITY_PROTOCOL_TLS1, SECURITY_PROTOCOL_TLS1_2},
    {SP_PROT_TLS1_2_SERVER, SECURITY_PROTOCOL_TLS1, SECURITY_PROTOCOL_TLS1_2},
    {SP_PROT_TLS1_3_CLIENT, SECURITY_PROTOCOL_TLS1, SECURITY_PROTOCOL_TLS1_3},
    {SP_PROT_TLS1_3_SERVER, SECURITY_PROTOCOL_TLS1, SECURITY_PROTOCOL_TLS1_3},
};
/* AES is told apart by its mode only in the suite's name (SECPKG_ATTR_CIPHER_INFO). */
static const ValueMap kCiphers[] = {
    {CALG_RC2, SECURITY_CIPHER_RC2},           {CALG_RC4, SECURITY_CIPHER_RC4},
    {CALG_DES, SECURITY_CIPHER_DES},           {CALG_3DES, SECURITY_CIPHER_DES3},
    {CALG_SKIPJACK, SECURITY_CIPHER_SKIPJACK}, {CALG_AES_128, SECURITY_CIPHER_AES},
    {CALG_AES_192, SECURITY_CIPHER_AES},       {CALG_AES_256, SECURITY_CIPHER_AES},
};
/* For an AEAD suite the hash is the one of its key derivation (SHA-384 in ..._SHA384). */
static const ValueMap kHashes[] = {
    {CALG_MD5, SECURITY_HASH_MD5},        {CALG_SHA1, SECURITY_HASH_SHA},
    {CALG_SHA_256, SECURITY_HASH_SHA256}, {CALG_SHA_384, SECURITY_HASH_SHA384},
    {CALG_SHA_512, SECURITY_HASH_SHA512},
};
static const ValueMap kHashBits[] = {
    {SECURITY_HASH_SHA256, 256},
    {SECURITY_HASH_SHA384, 384},
    {SECURITY_HASH_SHA512, 512},
};
static const ValueMap kKeyExchanges[] = {
    {CALG_RSA_SIGN, SECURITY_KEYEX_RSA},     {CALG_RSA_KEYX, SECURITY_KEYEX_RSA},
    {CALG_KEA_KEYX, SECURITY_KEYEX_KEA},     {CALG_DH_EPHEM, SECURITY_KEYEX_DH},
    {CALG_ECDH_EPHEM, SECURITY_KEYEX_ECDHE}, {CALG_ECDH, SECURITY_KEYEX_ECDH},
};
static const ValueMap kCertificateStatus[] = {
    {0, SECURITY_CERTIFICATE_VALID},
    {static_cast<DWORD>(CERT_E_CN_NO_MATCH), SECURITY_CERTIFICATE_NOMATCH},
    {static_cast<DWORD>(CERT_E_EXPIRED), SECURITY_CERTIFICATE_EXPIRED},
    {static_cast<DWORD>(CERT_E_REVOKED), SECURITY_CERTIFICATE_REVOKED},
    {static_cast<DWORD>(CERT_E_UNTRUSTEDROOT), SECURITY_CERTIFICATE_UNTRUSTED},
    {static_cast<DWORD>(CERT_E_UNTRUSTEDTESTROOT), SECURITY_CERTIFICATE_UNTRUSTED},
    {static_cast<DWORD>(TRUST_E_EXPLICIT_DISTRUST), SECURITY_CERTIFICATE_UNTRUSTED},
    {static_cast<DWORD>(CERT_E_UNTRUSTEDCA), SECURITY_CERTIFICATE_UNTRUSTED},
};
/* Each verdict's class of fault, the opt-in bit that covers it; and the policy check that
 * a class lets the next pass skip (none for the catch-all class). */
static const ValueMap kFaultClasses[] = {
    {SECURITY_CERTIFICATE_VALID, 0},
    {SECURITY_CERTIFICATE_UNTRUSTED, CREDENTIAL_ACCEPT_UNTRUSTED},
    {SECURITY_CERTIFICATE_NOMATCH, CREDENTIAL_ACCEPT_NAME_MISMATCH},
    {SECURITY_CERTIFICATE_EXPIRED, CREDENTIAL_ACCEPT_EXPIRED},
};
static const ValueMap kPolicyIgnores[] = {
    {CREDENTIAL_ACCEPT_UNTRUSTED, POLICY_IGNORE_UNKNOWN_CA},
    {CREDENTIAL_ACCEPT_NAME_MISMATCH, POLICY_IGNORE_CERT_CN_INVALID},
    {CREDENTIAL_ACCEPT_EXPIRED, POLICY_IGNORE_CERT_DATE_INVALID},
};

DWORD SecurityProtocolFrom(DWORD dwPlatformProtocol)
{
    for (const auto &p : kProtocols)
        if (p.platform == dwPlatformProtocol)
            return p.family;
    return SECURITY_PROTOCOL_UNKNOWN;
}
DWORD SecurityProtocolVersionFrom(DWORD dwPlatformProtocol)
{
    for (const auto &p : kProtocols)
        if (p.platform == dwPlatformProtocol)
            return p.version;
    return SECURITY_PROTOCOL_UNKNOWN;
}
/* Whether the text (may be null) holds the part. */
static BOOL HoldsText(LPCWSTR lpszText, LPCWSTR lpszPart)
{
    for (; lpszText && *lpszText; lpszText++) {
        int i = 0;
        while (lpszPart[i] && lpszText[i] == lpszPart[i])
            i++;
        if (!lpszPart[i])
            return TRUE;
    }
    return FALSE;
}
DWORD SecurityCipherFrom(DWORD aiCipher, LPCWSTR lpszSuite)
{
    /* Without a platform value of its own: ChaCha20 has no ALG_ID. */
    if (HoldsText(lpszSuite, L"CHACHA20"))
        return SECURITY_CIPHER_CHACHA20_POLY1305;
    DWORD cipher = MapValue(kCiphers, aiCipher, SECURITY_CIPHER_UNKNOWN);
    if (cipher == SECURITY_CIPHER_AES && HoldsText(lpszSuite, L"_GCM"))
        return SECURITY_CIPHER_AES_GCM;
    return cipher;
}
DWORD SecurityHashFrom(DWORD aiHash)
{
    return MapValue(kHashes, aiHash, SECURITY_HASH_UNKNOWN);
}
DWORD SecurityKeyExchangeFrom(DWORD aiExchange)
{
    return MapValue(kKeyExchanges, aiExchange, SECURITY_KEYEX_UNKNOWN);
}
DWORD CertificateStatusFromError(DWORD dwCertError)
{
    return MapValue(kCertificateStatus, dwCertError, SECURITY_CERTIFICATE_INVALID);
}
DWORD CertificateFaultClass(DWORD dwCertError)
{
    return MapValue(kFaultClasses, CertificateStatusFromError(dwCertError),
                    CREDENTIAL_ACCEPT_INVALID);
}
BOOL CertificateAccepted(DWORD dwFaults, DWORD dwOptions)
{
    return (dwFaults & ~(dwOptions & CREDENTIAL_ACCEPT_ANY)) == 0;
}

/* The SSL policy's verdict on the chain for the server name, skipping the checks named;
 * FALSE when the policy could not be applied. */
static BOOL ApplySslPolicy(PCCERT_CHAIN_CONTEXT chain, LPCWSTR lpszHost, DWORD dwSkip,
                           DWORD *lpdwError)
{
    HTTPSPolicyCallbackData https = {};
    https.cbStruct = sizeof(https);
    https.dwAuthType = AUTHTYPE_SERVER;
    https.fdwChecks = dwSkip;
    https.pwszServerName = const_cast<LPWSTR>(lpszHost);
    CERT_CHAIN_POLICY_PARA para = {};
    para.cbSize = sizeof(para);
    para.pvExtraPolicyPara = &https;
    CERT_CHAIN_POLICY_STATUS status = {};
    status.cbSize = sizeof(status);
    if (!g_security.CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &para, &status))
        return FALSE;
    *lpdwError = status.dwError;
    return TRUE;
}

/* The host as the four bytes of an IPv4 address literal, in network order; FALSE when it
 * is a name. */
static BOOL AddressLiteral(LPCWSTR lpszHost, BYTE address[4])
{
    CHAR text[16];
    INT n = 0;
    for (; lpszHost[n] && n < 15; n++) {
        if (lpszHost[n] > 0x7F)
            return FALSE;
        text[n] = static_cast<CHAR>(lpszHost[n]);
    }
    text[n] = 0;
    unsigned int hostOrder = 0;
    if (lpszHost[n] || !ParseDottedAddress(text, &hostOrder))
        return FALSE;
    for (int i = 0; i < 4; i++)
        address[i] = static_cast<BYTE>(hostOrder >> (24 - 8 * i));
    return TRUE;
}

BOOL AltNamesHoldAddress(const CERT_ALT_NAME_INFO *lpNames, const BYTE *lpAddress, DWORD cbAddress)
{
    for (DWORD i = 0; i < lpNames->cAltEntry; i++) {
        const CERT_ALT_NAME_ENTRY &entry = lpNames->rgAltEntry[i];
        if (entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS &&
            entry.IPAddress.cbData == cbAddress &&
            memcmp(entry.IPAddress.pbData, lpAddress, cbAddress) == 0)
            return TRUE;
    }
    return FALSE;
}

/* Whether the certificate's subjectAltName holds the address as an iPAddress entry. FALSE
 * when it does not, or has no such extension; -1 when it could not be read. */
static INT CertificateNamesAddress(PCCERT_CONTEXT lpCertificate, const BYTE *lpAddress,
                                   DWORD cbAddress)
{
    const CERT_INFO *info = lpCertificate->pCertInfo;
    PCERT_EXTENSION extension =
        g_security.CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
    if (!extension)
        return FALSE;
    DWORD cb = 0;
    if (!g_security.CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME,
                                        extension->Value.pbData, extension->Value.cbData, 0,
                                        nullptr, nullptr, &cb))
        return -1;
    CERT_ALT_NAME_INFO *names = static_cast<CERT_ALT_NAME_INFO *>(LibAlloc(cb));
    INT held = -1;
    if (names && g_security.CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME,
                                                extension->Value.pbData, extension->Value.cbData, 0,
                                                nullptr, names, &cb))
        held = AltNamesHoldAddress(names, lpAddress, cbAddress);
    LibFree(names);
    return held;
}

BOOL CheckServerCertificate(PCCERT_CONTEXT lpCertificate, LPCWSTR lpszHost, DWORD *lpdwCertError,
                            DWORD *lpdwFaults)
{
    /* A clean verdict of the last minute for this certificate and name stands. */
    if (RecallCleanVerdict(lpCertificate, lpszHost)) {
        *lpdwCertError = 0;
        *lpdwFaults = 0;
        return TRUE;
    }
    LPCWSTR asked = lpszHost;
    /* An address literal is matched against the certificate's address entries, by this
     * code (RFC 2818 3.1), never against its DNS names or common name: the policy checks
     * no name for it. */
    BYTE address[4];
    BOOL literal = AddressLiteral(lpszHost, address);
    INT named = literal ? CertificateNamesAddress(lpCertificate, address, sizeof(address)) : TRUE;
    if (named < 0)
        return FALSE;
    if (literal)
        lpszHost = nullptr;

    /* Default engine, current time, the certificates the peer sent, no usage asked for,
     * no revocation check. */
    CERT_CHAIN_PARA chainPara = {};
    chainPara.cbSize = sizeof(chainPara);
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!g_security.CertGetCertificateChain(nullptr, lpCertificate, nullptr,
                                            lpCertificate->hCertStore, &chainPara, 0, nullptr,
                                            &chain))
        return FALSE;

    DWORD verdict = 0, faults = 0, skip = 0;
    for (;;) {
        DWORD error = 0;
        if (!ApplySslPolicy(chain, lpszHost, skip, &error)) {
            g_security.CertFreeCertificateChain(chain);
            return FALSE;
        }
        if (error == 0)
            break;
        if (!verdict)
            verdict = error;
        DWORD fault = CertificateFaultClass(error);
        faults |= fault;
        /* Look past this fault only when another pass can skip it. */
        DWORD ignore = MapValue(kPolicyIgnores, fault, 0);
        if (!ignore || (skip & ignore))
            break;
        skip |= ignore;
    }
    if (!named) {
        faults |= CREDENTIAL_ACCEPT_NAME_MISMATCH;
        if (!verdict)
            verdict = static_cast<DWORD>(CERT_E_CN_NO_MATCH);
    }

    /* A chain that stops short of a root, or ends in one the machine does not trust, is not
     * trusted, whatever the policy made of it; that comes before a wrong name or date. */
    DWORD trust = chain->TrustStatus.dwErrorStatus;
    if (trust & (CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_UNTRUSTED_ROOT)) {
        faults |= CREDENTIAL_ACCEPT_UNTRUSTED;
        DWORD first = CertificateFaultClass(verdict);
        if (!first || first == CREDENTIAL_ACCEPT_NAME_MISMATCH ||
            first == CREDENTIAL_ACCEPT_EXPIRED)
            verdict = static_cast<DWORD>(
                (trust & CERT_TRUST_IS_PARTIAL_CHAIN) ? CERT_E_UNTRUSTEDCA : CERT_E_UNTRUSTEDROOT);
    }
    g_security.CertFreeCertificateChain(chain);
    *lpdwCertError = verdict;
    *lpdwFaults = faults;
    if (verdict == 0 && faults == 0)
        RememberCleanVerdict(lpCertificate, asked);
    return TRUE;
}

/* The handle's remote host name in UTF-16, in a buffer of its heap that it keeps; null with
 * the error recorded. */
static LPCWSTR WideHostName(SOCKET hSocket, SocketRecord *record)
{
    SecureState *secure = record->secure;
    if (!record->remoteHost[0]) {
        SetLastLibraryError(LN_ERROR_INVALID_HOSTNAME);
        return nullptr;
    }
    int cch = MultiByteToWideChar(CP_ACP, 0, record->remoteHost, -1, nullptr, 0);
    if (cch <= 0) {
        SetLastLibraryError(LN_ERROR_INVALID_HOSTNAME);
        return nullptr;
    }
    LibFree(secure->hostNameW);
    secure->hostNameW = static_cast<LPWSTR>(LibAlloc(cch * sizeof(WCHAR)));
    if (!secure->hostNameW) {
        SetLastLibraryError(LN_ERROR_OUT_OF_MEMORY);
        return nullptr;
    }
    if (MultiByteToWideChar(CP_ACP, 0, record->remoteHost, -1, secure->hostNameW, cch) <= 0) {
        SetLastLibraryError(LN_ERROR_INVALID_HOSTNAME);
        return nullptr;
    }
    return secure->hostNameW;
}

/* The peer's certificate from the handle's context, the status kept; null when none. */
static PCCERT_CONTEXT PeerCertificate(SecureState *secure)
{
    PCCERT_CONTEXT certificate = nullptr;
    secure->lastSecurityStatus = g_security.table.QueryContextAttributesA(
        &secure->context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &certificate);
    if (secure->lastSecurityStatus != SEC_E_OK)
        return nullptr;
    return certificate;
}

BOOL VerifyServerCertificate(SOCKET hSocket)
{
    SocketRecord *record = FindSocketRecord(hSocket, TRUE);
    if (!record || !SecurityReady())
        return FALSE;
    SecureState *secure = record->secure;
    PCCERT_CONTEXT certificate = secure ? PeerCertificate(secure) : nullptr;
    if (!certificate) {
        SetLastLibraryError(LN_ERROR_SECURITY_CERTIFICATE);
        return FALSE;
    }
    LPCWSTR host = WideHostName(hSocket, record);
    DWORD verdict = 0, faults = 0;
    BOOL checked = host && CheckServerCertificate(certificate, host, &verdict, &faults);
    g_security.CertFreeCertificateContext(certificate);
    if (!host)
        return FALSE;
    if (!checked) {
        SetLastLibraryError(LN_ERROR_SECURITY_CERTIFICATE);
        return FALSE;
    }
    secure->certificateError = verdict;
    if (!verdict) {
        secure->lastSecurityStatus = 0;
        return TRUE;
    }
    DWORD options = secure->credentialsCopy ? secure->credentialsCopy->dwOptions : 0;
    if (CertificateAccepted(faults, options))
        return TRUE;
    SetLastLibraryError(LN_ERROR_SECURITY_CERTIFICATE);
    return FALSE;
}

/* A name of the certificate in X.500 text, measured and written with the same format so that
 * it always fits; a block of the handle's heap, or null when it could not be had. */
static LPSTR NameText(SOCKET hSocket, PCERT_NAME_BLOB lpName, DWORD dwFormat)
{
    const DWORD encoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    DWORD cch = g_security.CertNameToStrA(encoding, lpName, dwFormat, nullptr, 0);
    if (cch == 0)
        return nullptr;
    LPSTR text = static_cast<LPSTR>(SocketAlloc(hSocket, cch + 1));
    if (text && g_security.CertNameToStrA(encoding, lpName, dwFormat, text, cch + 1) == 0) {
        SocketFree(hSocket, text);
        return nullptr;
    }
    return text;
}

/* The checks both forms start with: FALSE with the error recorded, the record untouched;
 * otherwise the caller's dwSize bytes are zeroed and dwSize reads 72. */
static SocketRecord *StartSecurityInfo(SOCKET hSocket, LPVOID lpInfo)
{
    SocketRecord *record = FindSocketRecord(hSocket, TRUE);
    if (!record)
        return nullptr;
    DWORD *size = static_cast<DWORD *>(lpInfo);
    if (!size || *size < sizeof(SECURITYINFOA)) {
        SetLastLibraryError(LN_ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    BOOL longRecord = *size >= sizeof(SECURITYINFOEXA);
    ZeroMemory(lpInfo, *size);
    *size = longRecord ? sizeof(SECURITYINFOEXA) : sizeof(SECURITYINFOA);
    return record;
}

BOOL WINAPI InetGetSecurityInformationA(SOCKET hSocket, LPSECURITYINFOA lpSecurityInfo)
{
    SocketRecord *record = StartSecurityInfo(hSocket, lpSecurityInfo);
    if (!record)
        return FALSE;
    /* No secure call yet in this process: nothing to report, and nothing failed. */
    if (!SecurityEverAttempted())
        return TRUE;
    if (!SecurityReady())
        return FALSE;
    SecureState *secure = record->secure;
    if (!(record->options & INET_OPTION_SECURE) || !secure)
        return TRUE;

    SecPkgContext_ConnectionInfo info = {};
    secure->lastSecurityStatus = g_security.table.QueryContextAttributesA(
        &secure->context, SECPKG_ATTR_CONNECTION_INFO, &info);
    if (secure->lastSecurityStatus != SEC_E_OK) {
        SetLastLibraryError(LN_ERROR_SECURITY_CONTEXT);
        return FALSE;
    }
    /* The suite's name, where the provider gives it, tells the cipher's mode. */
    SecPkgContext_CipherInfo suite = {};
    suite.dwVersion = SECPKGCONTEXT_CIPHERINFO_V1;
    BOOL named = g_security.table.QueryContextAttributesA(&secure->context, SECPKG_ATTR_CIPHER_INFO,
                                                          &suite) == SEC_E_OK;
    suite.szCipherSuite[SZ_ALG_MAX_SIZE - 1] = 0;
    lpSecurityInfo->dwProtocol = SecurityProtocolFrom(info.dwProtocol);
    if (lpSecurityInfo->dwSize >= sizeof(SECURITYINFOEXA))
        reinterpret_cast<LPSECURITYINFOEXA>(lpSecurityInfo)->dwProtocolVersion =
            SecurityProtocolVersionFrom(info.dwProtocol);
    lpSecurityInfo->dwCipher =
        SecurityCipherFrom(info.aiCipher, named ? suite.szCipherSuite : nullptr);
    lpSecurityInfo->dwCipherStrength = info.dwCipherStrength;
    lpSecurityInfo->dwHash = SecurityHashFrom(info.aiHash);
    lpSecurityInfo->dwHashStrength = info.dwHashStrength;
    /* An AEAD suite has no record hash, and some providers give its hash no strength. */
    if (!lpSecurityInfo->dwHashStrength)
        lpSecurityInfo->dwHashStrength = MapValue(kHashBits, lpSecurityInfo->dwHash, 0);
    lpSecurityInfo->dwKeyExchange = SecurityKeyExchangeFrom(info.aiExch);
    lpSecurityInfo->dwCertStatus = CertificateStatusFromError(secure->certificateError);

    /* The earlier texts go only once the new ones are made, so that each call's texts have
     * addresses of their own. */
    LPSTR oldIssuer = secure->issuerA, oldSubject = secure->subjectA;
    secure->issuerA = secure->subjectA = nullptr;
    if (PCCERT_CONTEXT certificate = PeerCertificate(secure)) {
        /* The issuer joins the values of a multi-valued name with a space, the subject with
         * a plus sign. */
        PCERT_INFO certInfo = certificate->pCertInfo;
        secure->issuerA =
            NameText(hSocket, &certInfo->Issuer, CERT_X500_NAME_STR | CERT_NAME_STR_NO_PLUS_FLAG);
        secure->subjectA = NameText(hSocket, &certInfo->Subject, CERT_X500_NAME_STR);
        lpSecurityInfo->lpszCertIssuer = secure->issuerA;
        lpSecurityInfo->lpszCertSubject = secure->subjectA;
        FileTimeToSystemTime(&certInfo->NotBefore, &lpSecurityInfo->stCertIssued);
        FileTimeToSystemTime(&certInfo->NotAfter, &lpSecurityInfo->stCertExpires);
        g_security.CertFreeCertificateContext(certificate);
    }
    SocketFree(hSocket, oldIssuer);
    SocketFree(hSocket, oldSubject);
    return TRUE;
}

/* The UTF-16 form of a text of the handle's heap, into a new block of that heap; null for a
 * null text or when it could not be had. */
static LPWSTR WideText(SOCKET hSocket, LPCSTR lpText)
{
    if (!lpText)
        return nullptr;
    int cch = lstrlenA(lpText) + 1;
    LPWSTR wide = static_cast<LPWSTR>(SocketAlloc(hSocket, cch * sizeof(WCHAR)));
    if (wide && MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, lpText, -1, wide, cch) <= 0) {
        SocketFree(hSocket, wide);
        return nullptr;
    }
    return wide;
}

BOOL WINAPI InetGetSecurityInformationW(SOCKET hSocket, LPSECURITYINFOW lpSecurityInfo)
{
    SocketRecord *record = StartSecurityInfo(hSocket, lpSecurityInfo);
    if (!record)
        return FALSE;
    SECURITYINFOEXA ansi = {};
    ansi.dwSize = lpSecurityInfo->dwSize;
    if (!InetGetSecurityInformationA(hSocket, reinterpret_cast<LPSECURITYINFOA>(&ansi)))
        return FALSE;
    /* The numbers and dates are laid out alike in both forms. */
    CopyMemory(lpSecurityInfo, &ansi, offsetof(SECURITYINFOA, lpszCertIssuer));
    if (ansi.dwSize >= sizeof(SECURITYINFOEXW))
        reinterpret_cast<LPSECURITYINFOEXW>(lpSecurityInfo)->dwProtocolVersion =
            ansi.dwProtocolVersion;
    SecureState *secure = record->secure;
    if (!secure)
        return TRUE;
    LPWSTR oldIssuer = secure->issuerW, oldSubject = secure->subjectW;
    secure->issuerW = WideText(hSocket, ansi.lpszCertIssuer);
    secure->subjectW = WideText(hSocket, ansi.lpszCertSubject);
    SocketFree(hSocket, oldIssuer);
    SocketFree(hSocket, oldSubject);
    lpSecurityInfo->lpszCertIssuer = secure->issuerW;
    lpSecurityInfo->lpszCertSubject = secure->subjectW;
    return TRUE;
}

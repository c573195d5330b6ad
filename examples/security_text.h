// security_text.h - what InetGetSecurityInformation reports about a secure handle, as the
// examples print it: each value by the name of its constant (without the common prefix),
// the strengths in bits, and the peer's certificate, when it sent one: subject, issuer and
// validity.
#pragma once
#include <corvnet.h>
#include <stdio.h>
#include <string.h>

struct SecurityName {
    DWORD value;
    const char *name;
};

#define SECURITY_NAME(constant)                                                                    \
    {                                                                                              \
        constant, #constant                                                                        \
    }

const SecurityName kSecurityProtocols[] = {
    SECURITY_NAME(SECURITY_PROTOCOL_NONE),   SECURITY_NAME(SECURITY_PROTOCOL_SSL2),
    SECURITY_NAME(SECURITY_PROTOCOL_SSL3),   SECURITY_NAME(SECURITY_PROTOCOL_PCT1),
    SECURITY_NAME(SECURITY_PROTOCOL_TLS1),   SECURITY_NAME(SECURITY_PROTOCOL_TLS1_0),
    SECURITY_NAME(SECURITY_PROTOCOL_TLS1_1), SECURITY_NAME(SECURITY_PROTOCOL_TLS1_2),
    SECURITY_NAME(SECURITY_PROTOCOL_TLS1_3), SECURITY_NAME(SECURITY_PROTOCOL_UNKNOWN)};
const SecurityName kSecurityCiphers[] = {SECURITY_NAME(SECURITY_CIPHER_NONE),
                                         SECURITY_NAME(SECURITY_CIPHER_RC2),
                                         SECURITY_NAME(SECURITY_CIPHER_RC4),
                                         SECURITY_NAME(SECURITY_CIPHER_DES),
                                         SECURITY_NAME(SECURITY_CIPHER_DES3),
                                         SECURITY_NAME(SECURITY_CIPHER_SKIPJACK),
                                         SECURITY_NAME(SECURITY_CIPHER_AES),
                                         SECURITY_NAME(SECURITY_CIPHER_AES_GCM),
                                         SECURITY_NAME(SECURITY_CIPHER_CHACHA20_POLY1305),
                                         SECURITY_NAME(SECURITY_CIPHER_UNKNOWN)};
const SecurityName kSecurityHashes[] = {
    SECURITY_NAME(SECURITY_HASH_NONE),   SECURITY_NAME(SECURITY_HASH_MD5),
    SECURITY_NAME(SECURITY_HASH_SHA),    SECURITY_NAME(SECURITY_HASH_SHA256),
    SECURITY_NAME(SECURITY_HASH_SHA384), SECURITY_NAME(SECURITY_HASH_SHA512),
    SECURITY_NAME(SECURITY_HASH_UNKNOWN)};
const SecurityName kSecurityKeyExchanges[] = {
    SECURITY_NAME(SECURITY_KEYEX_NONE),   SECURITY_NAME(SECURITY_KEYEX_RSA),
    SECURITY_NAME(SECURITY_KEYEX_KEA),    SECURITY_NAME(SECURITY_KEYEX_DH),
    SECURITY_NAME(SECURITY_KEYEX_ECDHE),  SECURITY_NAME(SECURITY_KEYEX_ECDH),
    SECURITY_NAME(SECURITY_KEYEX_UNKNOWN)};
const SecurityName kSecurityCertificates[] = {
    SECURITY_NAME(SECURITY_CERTIFICATE_NONE),    SECURITY_NAME(SECURITY_CERTIFICATE_VALID),
    SECURITY_NAME(SECURITY_CERTIFICATE_NOMATCH), SECURITY_NAME(SECURITY_CERTIFICATE_EXPIRED),
    SECURITY_NAME(SECURITY_CERTIFICATE_REVOKED), SECURITY_NAME(SECURITY_CERTIFICATE_UNTRUSTED),
    SECURITY_NAME(SECURITY_CERTIFICATE_INVALID)};

// "TLS1_2" for SECURITY_PROTOCOL_TLS1_2: the name after the constant's second underscore.
template <size_t N> const char *SecurityValueName(const SecurityName (&table)[N], DWORD value)
{
    for (const SecurityName &entry : table)
        if (entry.value == value)
            return strchr(strchr(entry.name, '_') + 1, '_') + 1;
    return "?";
}

inline void PrintSecurityTime(const char *label, const SYSTEMTIME &t)
{
    printf(" %s %04u-%02u-%02u %02u:%02u:%02u", label, t.wYear, t.wMonth, t.wDay, t.wHour,
           t.wMinute, t.wSecond);
}

// Prints the handle's security information, each line starting with prefix (the program's
// name and what the handle is); false, with nothing printed, when the call fails.
inline bool PrintSecurityInformation(const char *prefix, SOCKET s)
{
    // The long record: it names the exact protocol version.
    SECURITYINFOEXA info = {sizeof(info)};
    if (!InetGetSecurityInformationA(s, reinterpret_cast<LPSECURITYINFOA>(&info)))
        return false;
    printf("%s: protocol %s, cipher %s %lu bits, hash %s %lu bits, key exchange %s, "
           "certificate %s\n",
           prefix, SecurityValueName(kSecurityProtocols, info.dwProtocolVersion),
           SecurityValueName(kSecurityCiphers, info.dwCipher), info.dwCipherStrength,
           SecurityValueName(kSecurityHashes, info.dwHash), info.dwHashStrength,
           SecurityValueName(kSecurityKeyExchanges, info.dwKeyExchange),
           SecurityValueName(kSecurityCertificates, info.dwCertStatus));
    if (info.lpszCertSubject)
        printf("%s: subject %s\n", prefix, info.lpszCertSubject);
    if (info.lpszCertIssuer)
        printf("%s: issuer %s\n", prefix, info.lpszCertIssuer);
    if (info.stCertIssued.wYear) {
        printf("%s: valid", prefix);
        PrintSecurityTime("from", info.stCertIssued);
        PrintSecurityTime("to", info.stCertExpires);
        printf(" UTC\n");
    }
    fflush(stdout);
    return true;
}

/*
 * corvnet.h - the Inet interface of corvnet.dll, a Windows Sockets library.
 *
 * Every function uses the standard Windows calling convention (stdcall on 32 bits, the one
 * x64 convention on 64); handles, window and callback arguments are pointer-sized.
 * Functions that take or return text come in an ANSI (A) and a UTF-16 (W) form; the
 * undecorated name follows UNICODE as the Windows headers do. Errors are 32-bit codes
 * (LN_ERROR_*) read with InetGetLastError and turned into text with InetGetErrorString.
 */
#ifndef CORVNET_H
#define CORVNET_H

#include <windows.h>
#include <shlwapi.h> /* DLLVERSIONINFO */

#ifdef CORVNET_BUILDING
#define CORVNET_API
#else
#define CORVNET_API DECLSPEC_IMPORT
#endif

#if !defined(_WINSOCKAPI_) && !defined(_WINSOCK2API_) && !defined(___WSA_SOCKET_TYPES_H)
typedef UINT_PTR SOCKET;
#define INVALID_SOCKET (SOCKET)(~0)
#endif

#include "corvnet_constants.h"
#include "corvnet_errors.h"

/* The current user's key of the library's settings (REG_SZ values "SecurityProvider",
 * "SecurityClient" (read by corvtls.dll), "AddressService1", "AddressService2", and the external
 * address cache). */
#define INET_SETTINGS_KEY "Software\\Harlowe\\Lumenet\\CurrentVersion\\Settings"

#ifdef __cplusplus
extern "C" {
#endif

/* Start-up record of InetInitializeEx: dwSize must be its size, 160 (ANSI) or 288 (UTF-16)
 * bytes for a 32-bit caller, 168 or 296 for a 64-bit one. */
typedef struct _INITDATAA {
    DWORD dwSize;
    DWORD dwVersionMajor;
    DWORD dwVersionMinor;
    DWORD dwVersionBuild;
    DWORD dwOptions;
    DWORD dwReserved1;
    DWORD_PTR dwReserved2; /* out: address of the provider's WSADATA when this call started it */
    CHAR szDescription[132];
} INITDATAA, *LPINITDATAA;

typedef struct _INITDATAW {
    DWORD dwSize;
    DWORD dwVersionMajor;
    DWORD dwVersionMinor;
    DWORD dwVersionBuild;
    DWORD dwOptions;
    DWORD dwReserved1;
    DWORD_PTR dwReserved2;
    WCHAR szDescription[130];
} INITDATAW, *LPINITDATAW;

/* Credentials of a secure connection. dwSize must be at least its size (40 bytes for a 32-bit
 * caller, 64 for a 64-bit one). */
typedef struct _SECURITYCREDENTIALSA {
    DWORD dwSize;
    DWORD dwProtocol; /* SECURITY_PROTOCOL_* bits, 0 for the library default */
    DWORD dwOptions;  /* CREDENTIAL_* store options, 0 for the user's store */
    DWORD dwReserved1;
    DWORD dwReserved2;
    LPSTR lpszUserName;
    LPSTR lpszPassword;
    LPSTR lpszCertStore;
    LPSTR lpszCertName;
    DWORD dwReserved3;
} SECURITYCREDENTIALSA, *LPSECURITYCREDENTIALSA;

typedef struct _SECURITYCREDENTIALSW {
    DWORD dwSize;
    DWORD dwProtocol;
    DWORD dwOptions;
    DWORD dwReserved1;
    DWORD dwReserved2;
    LPWSTR lpszUserName;
    LPWSTR lpszPassword;
    LPWSTR lpszCertStore;
    LPWSTR lpszCertName;
    DWORD dwReserved3;
} SECURITYCREDENTIALSW, *LPSECURITYCREDENTIALSW;

/* What a secure handle negotiated and what its peer's certificate is (InetGetSecurityInformation);
 * dwSize must be at least its size (72, and 88 for SECURITYINFOEX, for a 32-bit caller; 80
 * and 96 for a 64-bit one). All fields are 0 and the texts NULL on a
 * handle that is not secure. The texts belong to the handle and stay valid until the next call
 * for it. */
typedef struct _SECURITYINFOA {
    DWORD dwSize;
    DWORD dwProtocol;         /* SECURITY_PROTOCOL_* */
    DWORD dwCipher;           /* SECURITY_CIPHER_* */
    DWORD dwCipherStrength;   /* bits */
    DWORD dwHash;             /* SECURITY_HASH_* */
    DWORD dwHashStrength;     /* bits */
    DWORD dwKeyExchange;      /* SECURITY_KEYEX_* */
    DWORD dwCertStatus;       /* SECURITY_CERTIFICATE_*: the true verdict, even when accepted */
    SYSTEMTIME stCertIssued;  /* start of the certificate's validity, UTC */
    SYSTEMTIME stCertExpires; /* end of its validity, UTC */
    LPSTR lpszCertIssuer;     /* X.500 text, such as "CN=..., O=..." */
    LPSTR lpszCertSubject;
} SECURITYINFOA, *LPSECURITYINFOA;

typedef struct _SECURITYINFOW {
    DWORD dwSize;
    DWORD dwProtocol;
    DWORD dwCipher;
    DWORD dwCipherStrength;
    DWORD dwHash;
    DWORD dwHashStrength;
    DWORD dwKeyExchange;
    DWORD dwCertStatus;
    SYSTEMTIME stCertIssued;
    SYSTEMTIME stCertExpires;
    LPWSTR lpszCertIssuer;
    LPWSTR lpszCertSubject;
} SECURITYINFOW, *LPSECURITYINFOW;

/* SECURITYINFOA with what the record of 72 bytes has no room for, filled when dwSize is
 * sizeof(SECURITYINFOEXA) (88): the exact version negotiated. dwProtocol stays as in the
 * short record (SECURITY_PROTOCOL_TLS1 for every TLS version). */
typedef struct _SECURITYINFOEXA {
    DWORD dwSize;
    DWORD dwProtocol;
    DWORD dwCipher;
    DWORD dwCipherStrength;
    DWORD dwHash;
    DWORD dwHashStrength;
    DWORD dwKeyExchange;
    DWORD dwCertStatus;
    SYSTEMTIME stCertIssued;
    SYSTEMTIME stCertExpires;
    LPSTR lpszCertIssuer;
    LPSTR lpszCertSubject;
    DWORD dwProtocolVersion; /* one SECURITY_PROTOCOL_*: SSL2, SSL3, PCT1, TLS1_0 ... TLS1_3 */
    DWORD dwReserved[3];     /* 0 */
} SECURITYINFOEXA, *LPSECURITYINFOEXA;

typedef struct _SECURITYINFOEXW {
    DWORD dwSize;
    DWORD dwProtocol;
    DWORD dwCipher;
    DWORD dwCipherStrength;
    DWORD dwHash;
    DWORD dwHashStrength;
    DWORD dwKeyExchange;
    DWORD dwCertStatus;
    SYSTEMTIME stCertIssued;
    SYSTEMTIME stCertExpires;
    LPWSTR lpszCertIssuer;
    LPWSTR lpszCertSubject;
    DWORD dwProtocolVersion;
    DWORD dwReserved[3];
} SECURITYINFOEXW, *LPSECURITYINFOEXW;

/* Figures of a handle's current or last stream transfer (InetGetStreamInfo). */
typedef struct _INETSTREAMINFO {
    DWORD dwStreamThread;   /* the handle's owner thread */
    DWORD dwStreamSize;     /* the announced length; after the stream, the bytes moved */
    DWORD dwStreamCopied;   /* bytes moved as of the last progress event or the end */
    DWORD dwStreamMode;     /* 1 read, 2 write, 0 when no stream has run */
    DWORD dwStreamError;    /* the error the last stream ended with, 0 for success */
    DWORD dwBytesPerSecond; /* dwStreamCopied / dwTimeElapsed; 0 while under a second */
    DWORD dwTimeElapsed;    /* whole seconds from the start to the end, or to now: a stream
                               shorter than a second reads 0, so time those yourself */
    DWORD dwTimeEstimated;  /* seconds still needed at that rate, 0 when unknown */
} INETSTREAMINFO, *LPINETSTREAMINFO;

/*
 * Event callback, run on the handle's owner thread: the handle, one INET_EVENT_* id, the
 * event's error code (0 for none) and the value given to InetRegisterEvent.
 * The application message of an event window carries the handle in wParam and, in lParam,
 * the event id in the low word and the low 16 bits of the error code in the high word.
 */
typedef VOID(CALLBACK *INETEVENTPROC)(SOCKET hSocket, UINT nEventId, DWORD dwError, DWORD dwParam);

#ifdef UNICODE
typedef INITDATAW INITDATA, *LPINITDATA;
typedef SECURITYCREDENTIALSW SECURITYCREDENTIALS, *LPSECURITYCREDENTIALS;
typedef SECURITYINFOW SECURITYINFO, *LPSECURITYINFO;
#else
typedef INITDATAA INITDATA, *LPINITDATA;
typedef SECURITYCREDENTIALSA SECURITYCREDENTIALS, *LPSECURITYCREDENTIALS;
typedef SECURITYINFOA SECURITYINFO, *LPSECURITYINFO;
#endif

#ifdef __cplusplus
}
#endif

#include "corvnet_functions.h"

#endif

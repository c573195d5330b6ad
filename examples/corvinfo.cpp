// corvinfo - initialises the library and prints its version, the provider's start-up data
// and the text of an error code.
#include <corvnet.h>
#include <winsock.h>
#include <stdio.h>

// Runs one library session from start to end: the version query comes before initialisation, a
// failed start returns 1 at once, and the error text is fetched before InetUninitialize ends the
// session.
int main()
{
    DLLVERSIONINFO version = {sizeof(version)};
    DllGetVersion(&version);
    printf("corvnet %lu.%lu.%lu\n", version.dwMajorVersion, version.dwMinorVersion,
           version.dwBuildNumber);

    // The braces set dwSize and zero the rest; seven DWORDs and 132 characters make 7 * 4 + 132 =
    // 160, the ANSI size the call requires.
    INITDATAA data = {sizeof(data)};
    data.dwOptions = INET_INIT_STARTUP;
    if (!InetInitializeExA(NULL, NULL, &data)) {
        char text[256];
        InetGetErrorStringA(0, text, sizeof(text));
        printf("InetInitializeEx failed: 0x%08lX %s\n", InetGetLastError(), text);
        return 1;
    }
    printf("%s %lu.%lu build %lu\n", data.szDescription, data.dwVersionMajor, data.dwVersionMinor,
           data.dwVersionBuild);
    const WSADATA *wsa = reinterpret_cast<const WSADATA *>(data.dwReserved2);
    // A Winsock version word keeps the major number in its low byte, so 0x0201 prints as 1.2.
    printf("provider: version %u.%u (highest %u.%u), \"%s\", status \"%s\"\n",
           LOBYTE(wsa->wVersion), HIBYTE(wsa->wVersion), LOBYTE(wsa->wHighVersion),
           HIBYTE(wsa->wHighVersion), wsa->szDescription, wsa->szSystemStatus);

    char text[256];
    int length = InetGetErrorStringA(LN_ERROR_OPERATION_TIMEOUT, text, sizeof(text));
    printf("error 0x%08lX (%d characters): %s\n", LN_ERROR_OPERATION_TIMEOUT, length, text);
    InetUninitialize();
    return 0;
}

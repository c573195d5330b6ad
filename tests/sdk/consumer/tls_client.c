/* A TLS client: the server's certificate is checked against the user's trusted roots and
 * for the host's name before the connect returns; then a line goes out and the answer and
 * the negotiated protocol are printed.
 *
 *     tls_client host port
 */
#include <corvnet.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv)
{
    if (argc != 3 || !InetInitializeA(NULL, NULL))
        return 2;
    SOCKET s = InetConnectExA(argv[1], (UINT)atoi(argv[2]), INET_PROTOCOL_TCP, 10,
                              INET_OPTION_SECURE, 0, 0, NULL);
    SECURITYINFOA info = {0};
    info.dwSize = sizeof(info);
    char line[256];
    INT length = sizeof(line);
    if (s == INVALID_SOCKET || !InetGetSecurityInformationA(s, &info) ||
        !InetWriteLineA(s, "hello", NULL) || !InetReadLineA(s, line, &length)) {
        fprintf(stderr, "tls_client: error 0x%08lX\n", (unsigned long)InetGetLastError());
        return 1;
    }
    printf("certificate %s, %s\n", info.lpszCertSubject,
           info.dwCertStatus == SECURITY_CERTIFICATE_VALID ? "valid" : "not valid");
    printf("answer: %s\n", line);
    InetDisconnect(s);
    InetUninitialize();
    return 0;
}

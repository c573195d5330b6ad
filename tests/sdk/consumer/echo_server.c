/* An event-driven echo server: the listener's and the clients' events come to a window as
 * messages, and what a client sends goes back to it. It stops when its first client leaves.
 *
 *     echo_server port
 */
#include <corvnet.h>
#include <stdio.h>
#include <stdlib.h>

#define WM_SOCKET (WM_APP + 1)

static LRESULT CALLBACK EchoWindow(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg != WM_SOCKET)
        return DefWindowProcA(hWnd, uMsg, wParam, lParam);
    SOCKET s = (SOCKET)wParam;
    char data[1024];
    INT n;
    switch (LOWORD(lParam)) {
    case INET_EVENT_ACCEPT: InetAsyncAccept(s, 10, hWnd, WM_SOCKET); break;
    case INET_EVENT_READ:
        if ((n = InetRead(s, data, sizeof(data))) > 0)
            InetWrite(s, data, n);
        break;
    case INET_EVENT_DISCONNECT:
        InetDisconnect(s);
        PostQuitMessage(0);
        break;
    }
    return 0;
}

int main(int argc, char **argv)
{
    WNDCLASSA wc = {0};
    wc.lpfnWndProc = EchoWindow;
    wc.lpszClassName = "echo server";
    if (argc != 2 || !RegisterClassA(&wc) || !InetInitializeA(NULL, NULL))
        return 2;
    HWND window = CreateWindowA("echo server", "", 0, 0, 0, 0, 0, NULL, NULL, NULL, NULL);
    SOCKET listener = InetAsyncListen(INET_ADDRESS_LOOPBACK, (UINT)atoi(argv[1]), window, WM_SOCKET);
    if (listener == INVALID_SOCKET) {
        fprintf(stderr, "echo_server: error 0x%08lX\n", (unsigned long)InetGetLastError());
        return 1;
    }
    printf("listening\n");
    fflush(stdout);
    MSG msg;
    while (GetMessageA(&msg, NULL, 0, 0) > 0)
        DispatchMessageA(&msg);
    InetDisconnect(listener);
    InetUninitialize();
    printf("served\n");
    return 0;
}

// raw_httpd - the load benchmark's baseline: an HTTP/1.0 file server of corvhttpd's design
// (one thread, a message window, non-blocking sockets whose notifications come as messages)
// written on raw WS2_32 calls, giving the same answers for the files of a root: 200 with the
// file, 404 for what is not a plain file below the root, 400 for a path that could leave it.
//
//     raw_httpd port rootdir
//
// A connection's request is collected by FD_READ into its own buffer; once the header block
// is whole the status line, the headers and the file go out by non-blocking sends, continued
// on FD_WRITE, and the connection is closed. It runs until it is killed.
#include <winsock2.h>
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <map>
#include <string>

namespace {

const UINT WM_SOCKET = WM_APP + 1;
const size_t kRequestLimit = 8192;
const DWORD kChunk = 65536;

struct Connection {
    std::string request;
    std::string head; // what is still to go of the status line and headers
    HANDLE file = INVALID_HANDLE_VALUE;
    DWORD fileLeft = 0;
    bool answering = false;
};

std::map<SOCKET, Connection> g_connections;
char g_root[MAX_PATH];
char g_chunk[kChunk];
SOCKET g_listener = INVALID_SOCKET;

void Close(SOCKET s)
{
    auto it = g_connections.find(s);
    if (it != g_connections.end()) {
        if (it->second.file != INVALID_HANDLE_VALUE)
            CloseHandle(it->second.file);
        g_connections.erase(it);
    }
    closesocket(s);
}

// The answer's head, and the file to send after it, for the request line.
void Prepare(Connection &c)
{
    char method[16] = "", target[1024] = "", version[16] = "";
    int fields = sscanf(c.request.c_str(), "%15s %1023s %15s", method, target, version);
    int status = 200;
    DWORD size = 0;
    if (fields != 3 || target[0] != '/' || strstr(target, "..") || strchr(target, '\\') ||
        strchr(target, ':')) {
        status = 400;
    } else if (strcmp(method, "GET") != 0) {
        status = 501;
    } else {
        char path[MAX_PATH];
        snprintf(path, sizeof(path), "%s\\%s", g_root, target + 1);
        for (char *p = path; *p; p++)
            if (*p == '/')
                *p = '\\';
        c.file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        LARGE_INTEGER length;
        if (c.file == INVALID_HANDLE_VALUE || GetFileType(c.file) != FILE_TYPE_DISK ||
            !GetFileSizeEx(c.file, &length) || length.QuadPart > 0xFFFFFFFFll) {
            if (c.file != INVALID_HANDLE_VALUE)
                CloseHandle(c.file);
            c.file = INVALID_HANDLE_VALUE;
            status = 404;
        } else {
            size = static_cast<DWORD>(length.QuadPart);
        }
    }
    const char *reason = status == 200   ? "OK"
                         : status == 404 ? "Not Found"
                         : status == 400 ? "Bad Request"
                                         : "Not Implemented";
    char head[256];
    std::string body;
    if (status != 200) {
        body = std::to_string(status) + " " + reason + "\r\n";
        size = static_cast<DWORD>(body.size());
    }
    snprintf(head, sizeof(head),
             "HTTP/1.0 %d %s\r\nContent-Length: %lu\r\nContent-Type: %s\r\nServer: raw_httpd\r\n"
             "Connection: close\r\n\r\n",
             status, reason, size, status == 200 ? "application/octet-stream" : "text/plain");
    c.head = head + body;
    c.fileLeft = status == 200 ? size : 0;
    c.answering = true;
}

// Sends what the socket takes now; closes the connection once all is out.
void Pump(SOCKET s, Connection &c)
{
    while (!c.head.empty()) {
        int sent = send(s, c.head.data(), static_cast<int>(c.head.size()), 0);
        if (sent == SOCKET_ERROR) {
            if (WSAGetLastError() != WSAEWOULDBLOCK)
                Close(s);
            return;
        }
        c.head.erase(0, static_cast<size_t>(sent));
    }
    while (c.fileLeft > 0) {
        DWORD want = c.fileLeft < kChunk ? c.fileLeft : kChunk, got = 0;
        LARGE_INTEGER here = {};
        LARGE_INTEGER zero = {};
        SetFilePointerEx(c.file, zero, &here, FILE_CURRENT);
        if (!ReadFile(c.file, g_chunk, want, &got, nullptr) || got == 0) {
            Close(s);
            return;
        }
        int sent = send(s, g_chunk, static_cast<int>(got), 0);
        if (sent == SOCKET_ERROR) {
            // Not taken: read it again when the socket can take more.
            SetFilePointerEx(c.file, here, nullptr, FILE_BEGIN);
            if (WSAGetLastError() != WSAEWOULDBLOCK)
                Close(s);
            return;
        }
        if (static_cast<DWORD>(sent) < got) {
            LARGE_INTEGER back;
            back.QuadPart = here.QuadPart + sent;
            SetFilePointerEx(c.file, back, nullptr, FILE_BEGIN);
        }
        c.fileLeft -= static_cast<DWORD>(sent);
    }
    Close(s);
}

void OnRead(SOCKET s)
{
    auto it = g_connections.find(s);
    if (it == g_connections.end() || it->second.answering)
        return;
    Connection &c = it->second;
    char buf[4096];
    int got = recv(s, buf, sizeof(buf), 0);
    if (got == 0 || (got == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK)) {
        Close(s);
        return;
    }
    if (got > 0)
        c.request.append(buf, static_cast<size_t>(got));
    if (c.request.find("\r\n\r\n") == std::string::npos &&
        c.request.find("\n\n") == std::string::npos && c.request.size() < kRequestLimit)
        return;
    Prepare(c);
    Pump(s, c);
}

LRESULT CALLBACK WindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg != WM_SOCKET)
        return DefWindowProcA(hWnd, uMsg, wParam, lParam);
    SOCKET s = static_cast<SOCKET>(wParam);
    switch (WSAGETSELECTEVENT(lParam)) {
    case FD_ACCEPT: {
        SOCKET client = accept(g_listener, nullptr, nullptr);
        if (client == INVALID_SOCKET)
            break;
        g_connections[client] = Connection();
        WSAAsyncSelect(client, hWnd, WM_SOCKET, FD_READ | FD_WRITE | FD_CLOSE);
        break;
    }
    case FD_READ: OnRead(s); break;
    case FD_WRITE: {
        auto it = g_connections.find(s);
        if (it != g_connections.end() && it->second.answering)
            Pump(s, it->second);
        break;
    }
    case FD_CLOSE: {
        auto it = g_connections.find(s);
        if (it != g_connections.end() && !it->second.answering)
            Close(s);
        break;
    }
    default: break;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: raw_httpd port rootdir\n");
        return 2;
    }
    snprintf(g_root, sizeof(g_root), "%s", argv[2]);
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    WNDCLASSA wc = {};
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "raw_httpd";
    RegisterClassA(&wc);
    HWND window = CreateWindowA("raw_httpd", "raw_httpd", 0, 0, 0, 0, 0, nullptr, nullptr,
                                wc.hInstance, nullptr);
    g_listener = socket(AF_INET, SOCK_STREAM, 0);
    BOOL reuse = TRUE;
    setsockopt(g_listener, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<char *>(&reuse),
               sizeof(reuse));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<u_short>(atoi(argv[1])));
    if (bind(g_listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
        listen(g_listener, 64) != 0 ||
        WSAAsyncSelect(g_listener, window, WM_SOCKET, FD_ACCEPT) != 0) {
        fprintf(stderr, "raw_httpd: cannot listen (%d)\n", WSAGetLastError());
        return 1;
    }
    printf("raw_httpd: listening on 127.0.0.1:%s\n", argv[1]);
    fflush(stdout);
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    return 0;
}

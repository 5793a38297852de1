/* A small Windows console program that connects to a TCP service, reads a registry value
   and writes a file: a sample with a few recognisable capabilities for trying velk. */
#include <winsock2.h>
#include <windows.h>
#include <stdio.h>

static int send_hello(const char *host, unsigned short port) {
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return -1;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return -1;
  struct sockaddr_in addr = {0};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = inet_addr(host);
  if (connect(s, (struct sockaddr *)&addr, sizeof(addr)) == 0) {
    const char msg[] = "HELLO velk sample\r\n";
    send(s, msg, sizeof(msg) - 1, 0);
  }
  closesocket(s);
  WSACleanup();
  return 0;
}

static void read_run_key(void) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0,
                    KEY_READ, &key) == ERROR_SUCCESS) {
    char value[256];
    DWORD size = sizeof(value);
    RegQueryValueExA(key, "velk-sample", NULL, NULL, (BYTE *)value, &size);
    RegCloseKey(key);
  }
}

int main(void) {
  read_run_key();
  HANDLE f = CreateFileA("velk-sample.log", GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, NULL);
  if (f != INVALID_HANDLE_VALUE) {
    DWORD written;
    WriteFile(f, "started\n", 8, &written, NULL);
    CloseHandle(f);
  }
  return send_hello("127.0.0.1", 4444);
}

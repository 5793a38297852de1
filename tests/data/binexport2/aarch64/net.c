// A client that connects to a fixed address and sends a message: socket calls through the
// PLT, constants of the socket API, a string in .rodata reached with adrp/add.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(void) {
  int s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s < 0) return 1;
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_port = htons(4444);
  addr.sin_addr.s_addr = inet_addr("10.11.12.13");
  if (connect(s, (struct sockaddr*)&addr, sizeof(addr)) != 0) return 2;
  const char* hello = "hello from the fixture";
  send(s, hello, strlen(hello), 0);
  close(s);
  return 0;
}

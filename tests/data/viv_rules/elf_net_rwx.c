// Linux amd64 fixture built twice, as a position-independent program (elf_net_rwx_pie, as
// Debian builds programs) and at a fixed address (elf_net_rwx_nopie): the small constants
// of a TCP socket and of a readable, writable and executable mapping must count as numbers
// in both, although the first is linked at address 0.
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

int main(void) {
  int s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  void* code = mmap(0, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  close(s);
  return code == MAP_FAILED;
}

#include "velk/version.h"

namespace velk {

int get_major_version() {
  int major = 0;
  for (char c : VERSION) {
    if (c == '.') break;
    major = major * 10 + (c - '0');
  }
  return major;
}

}  // namespace velk

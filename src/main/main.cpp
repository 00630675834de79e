// The `tolvaren` executable. The desktop shell and the command line arrive in
// later modules; for now it only reports what it is.
#include <cstdio>

int main() {
  std::puts("Tolvaren 5.7.0");
  return 0;
}

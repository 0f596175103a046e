#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::printf("morvane %s\n", MORVANE_VERSION);
  return 0;
}

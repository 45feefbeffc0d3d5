// Entry point of the quarlox program.
#include <cstdio>
#include <cstdlib>

#include "app/main_loop.h"

// Detached workers (text reading, uploads, the history) may still be at work
// when the app has closed: the process ends without running the destructors
// of statics that they, and the libraries they are inside, still use.
int main(int argc, char** argv) {
  const int status = app_main::run(argc, argv);
  std::fflush(nullptr);
  std::_Exit(status);
}

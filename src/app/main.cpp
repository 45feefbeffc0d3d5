// Entry point of the quarlox program.
#include "app/main.h"

int main(int argc, char** argv) { return app_main::run(argc, argv); }

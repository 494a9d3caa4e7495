/*
 * Start-up must finish first, because the loop uses MainServer and never returns.
 */
#include "app/Startup.h"

int main() {
  StartUp();
  RunMainLoop();
}

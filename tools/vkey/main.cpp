// main.cpp - skf-vkey: the virtual key's command line.
#include <cstdio>

#include "card/handlers.h"

int main() {
  vkey::card::Dispatch dispatch;
  vkey::card::RegisterAllHandlers(dispatch);
  std::fprintf(stderr, "skf-vkey: not ready yet\n");
  return 2;
}

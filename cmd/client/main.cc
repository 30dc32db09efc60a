#include "config/config.h"

int main(int argc, char** argv) {
  config::Config cfg = config::LoadConfig(argc, argv);
  (void)cfg;
  return 0;
}

#include <string>
#include <vector>

#include "tools/standin-core/standin.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return kestrove::standin::RunStandin(args, 0);
}

// The privileged helper's entry point.
#include <string>
#include <vector>

#include "client/helper/service/helper_program.h"

int main(int argc, char** argv) {
  return kestrove::helper::helperMain(std::vector<std::string>(argv + 1, argv + argc));
}

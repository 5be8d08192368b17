/*
 * Copies argv into strings as it stands, program name included.
 */
#include "platform/command_line.h"

namespace kelloma {

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace kelloma

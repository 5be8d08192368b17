#include <cstdio>
#include <string>
#include <vector>

#include "app/flags.h"
#include "app/startup.h"
#include "platform/command_line.h"
#include "platform/console_streams.h"
#include "platform/process_memory.h"
#include "platform/quit_signals.h"

int main(int argc, char** argv) {
  kelloma::shareAllocatorHeaps();
  kelloma::attachConsoleStreams();
  std::vector<std::string> args = kelloma::commandLineArguments(argc, argv);
  std::string program = args.empty() ? "kelloma-server" : args.front();
  if (!args.empty()) args.erase(args.begin());
  auto parsed = kelloma::parseFlags(program, args);
  if (auto* exit = std::get_if<kelloma::FlagsExit>(&parsed)) {
    std::fputs(exit->text.c_str(), stderr);
    return exit->status;
  }
  const auto& flags = std::get<kelloma::Flags>(parsed);
  kelloma::prepareQuitSignals();
  int status = kelloma::runServer(flags);
  // Background tasks are not waited for (every change was saved when it happened), and must not
  // see the process's static objects torn down under them.
  std::fflush(nullptr);
  std::_Exit(status);
}

#include "support/server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/http_client.h"

extern char** environ;

namespace kelloma::testing {
namespace {

int spawnServer(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                const std::string& errPath) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> envText;
  for (const auto& [k, v] : merged) envText.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> argText{KELLOMA_SERVER_BIN};
  argText.insert(argText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argText[0]);
  return pid;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Whether process pid holds the listening socket on 127.0.0.1:port: the socket's inode from the
// kernel's table of TCP sockets is among the process's open files.
bool holdsListeningSocket(int pid, int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column titles
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::string inode;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, addr, remote, state, queues, timer, retransmits, uid, timeout, node;
    fields >> slot >> addr >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
        node;
    if (addr == local && state == "0A") inode = node;  // 0A: listening
  }
  if (inode.empty()) return false;
  std::string want = "socket:[" + inode + "]";
  std::error_code ec;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code linkEc;
    if (std::filesystem::read_symlink(fd.path(), linkEc) == want) return true;
  }
  return false;
}

}  // namespace

ServerProcess::ServerProcess(Options opts) {
  home_ = opts.home.empty() ? tmp_.mkdir("home") : opts.home;
  std::map<std::string, std::string> env{{"HOME", home_}};
  for (const auto& [k, v] : opts.env) env[k] = v;
  // A free port may be taken by another test's server before this one claims it; then the
  // server ends at once saying so, and starts again on another port.
  for (int attempt = 1;; ++attempt) {
    port_ = freePort();
    std::vector<std::string> args;
    if (opts.headless) args.push_back("--no-tray");
    args.push_back("--addr=127.0.0.1:" + std::to_string(port_));
    args.insert(args.end(), opts.args.begin(), opts.args.end());
    pid_ = spawnServer(args, env, tmp_.sub("stderr.txt"));
    reaped_ = false;
    if (!opts.waitReady) return;
    // Ready once this very process holds the port and answers on it: any reply alone could come
    // from another test's server on the same port.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until && running()) {
      if (holdsListeningSocket(pid_, port_) && httpGet(port_, "/api/__ready").status != 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string err = stderrText();
    if (running()) {
      ::kill(pid_, SIGKILL);
      wait();
      throw std::runtime_error("server did not start: " + err);
    }
    if (attempt < 5 && err.find("already in use") != std::string::npos) continue;
    throw std::runtime_error("server ended at start: " + err);
  }
}

ServerProcess::~ServerProcess() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait();
  }
}

int ServerProcess::wait() {
  if (!reaped_) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return status_;
}

bool ServerProcess::running() {
  if (reaped_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
  reaped_ = true;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return false;
}

void ServerProcess::signal(int sig) {
  if (!reaped_) ::kill(pid_, sig);
}

std::string ServerProcess::stderrText() const { return slurp(tmp_.sub("stderr.txt")); }

int runServerToEnd(const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env, std::string& err) {
  TempDir tmp;
  int pid = spawnServer(args, env, tmp.sub("stderr.txt"));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  err = slurp(tmp.sub("stderr.txt"));
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace kelloma::testing

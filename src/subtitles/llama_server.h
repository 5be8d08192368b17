// The local translation server: llama.cpp's HTTP server started on the loopback address for the
// duration of a generation (or a pre-generation run) and closed by its owner. Thread-safety: a
// server record belongs to the one task that started it; it is not shared between threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/process_runner.h"
#include "util/result.h"

namespace kelloma {

inline constexpr std::chrono::seconds kLlamaStartDeadline{45};
inline constexpr std::chrono::milliseconds kLlamaHealthPollEvery{400};
inline constexpr std::chrono::seconds kLlamaHealthPollTimeout{2};

// How long a start may take and how the health check polls; tests shorten these.
struct LlamaStartTimings {
  std::chrono::milliseconds deadline = kLlamaStartDeadline;
  std::chrono::milliseconds pollEvery = kLlamaHealthPollEvery;
  std::chrono::milliseconds pollTimeout = kLlamaHealthPollTimeout;
};

// A running local translation server. It belongs to one task, which uses and closes it.
// Destroying it closes it.
struct EphemeralLlama {
  std::string BaseURL;                // "http://127.0.0.1:<port>/v1"
  std::unique_ptr<ChildProcess> cmd;  // the started server program
  std::function<void()> cancel;       // ends the server's own lifetime (kills the program)

  EphemeralLlama() = default;
  EphemeralLlama(const EphemeralLlama&) = delete;
  EphemeralLlama& operator=(const EphemeralLlama&) = delete;
  ~EphemeralLlama() { close(); }

  // Stops the server and waits for the program to end. Does nothing on a record without a
  // server, or when called again.
  void close();
};

// The server's arguments, in the order it is given them.
std::vector<std::string> llamaArgs(const std::string& model, int port);

// Starts program with the model on a free loopback port and waits until "/health" answers 200,
// polling every timings.pollEvery. stop bounds only the start: when it fires during the wait the
// server is killed and the start fails; afterwards the server lives until close. A program that
// cannot be started fails at once; one that does not become healthy before timings.deadline is
// killed and the start fails with "llama-server 启动超时".
Result<std::unique_ptr<EphemeralLlama>> startEphemeralLlama(std::stop_token stop,
                                                            const std::string& program,
                                                            const std::string& model,
                                                            const LlamaStartTimings& timings = {});

}  // namespace kelloma

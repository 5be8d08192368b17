// LAN discovery: answers the headset's UDP probe "KELLOMA_DISCOVER" with this server's name and
// HTTP port, so the player app can find servers without being told an address. A responder
// answers on a task of its own and reads the name from the config store (thread-safe) at each
// probe; the store must outlive it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kelloma {

class ConfigStore;

inline constexpr int kDiscoveryPort = 13399;
inline constexpr std::string_view kDiscoveryProbe = "KELLOMA_DISCOVER";

// Opens UDP port udpPort (13399; tests pass their own) on all IPv4 addresses and answers probes
// for the life of the process, announcing httpPort. Returns at once. When the port cannot be
// opened, writes "discovery udp listen skipped: <reason>" to the process log and the server runs
// on without discovery.
void startDiscoveryResponder(const ConfigStore& config, int httpPort, int udpPort = kDiscoveryPort);

// True when a datagram's text, surrounding white space removed, is exactly the probe word.
bool isDiscoveryProbe(std::string_view datagram);

// The compact reply {"app":"kelloma","name":...,"port":...} with the server's current name.
std::string discoveryReply(const ConfigStore& config, int httpPort);

// A running responder on a port of the caller's choice (0 picks a free one); destroying it
// closes the socket and ends its task. startDiscoveryResponder keeps one for the whole process.
class DiscoveryResponder {
 public:
  // Fails with the reason when the socket cannot be opened or bound.
  static Result<std::unique_ptr<DiscoveryResponder>> start(const ConfigStore& config, int httpPort,
                                                           int udpPort);
  ~DiscoveryResponder();
  DiscoveryResponder(const DiscoveryResponder&) = delete;
  DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

  // The UDP port the socket is bound to.
  int port() const;

 private:
  struct Impl;
  explicit DiscoveryResponder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelloma

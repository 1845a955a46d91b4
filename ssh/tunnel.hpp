// The open SSH route of a session: the hop sessions of the chain and a TCP
// listener on 127.0.0.1 whose every accepted connection is carried, as its
// own direct-tcpip channel of the last hop, to the database's host and port
// as the last SSH server sees them. Engines dial `local_addr` and never
// speak SSH themselves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/conn_config.hpp"
#include "core/error.hpp"
#include "ssh/hop.hpp"
#include "ssh/host_key_store.hpp"

namespace cv::ssh {

class TunnelHandle {
 public:
  // Listens on 127.0.0.1 with a port the system picks and starts accepting.
  // `hops` is the chain in order and must not be empty. Errors:
  // tunnel_port_error when the listener cannot be bound or its address read.
  static Result<std::unique_ptr<TunnelHandle>> start(std::vector<std::shared_ptr<HopSession>> hops,
                                                     std::string target_host, std::uint16_t target_port);

  TunnelHandle(const TunnelHandle&) = delete;
  TunnelHandle& operator=(const TunnelHandle&) = delete;
  // Stops accepting at once (the port is freed), then lets go of the hops in
  // chain order. Connections already carried go on until their driver or the
  // server ends them.
  ~TunnelHandle();

  const std::vector<std::shared_ptr<HopSession>>& hops() const { return hops_; }
  // 127.0.0.1 and the assigned port.
  const SocketAddress& local_addr() const { return local_addr_; }

  // True once accepting has ended or any hop's SSH connection has closed;
  // stays true. Cheap; any thread.
  bool closed() const;

  // The refusal of the last channel the SSH server would not open to the
  // target (channel_refused_error), none while every channel opened. It is
  // set before that channel's local connection is closed, so an engine that
  // reads the close finds it here. Any thread.
  std::optional<AppError> channel_refusal() const;

  // The destructor then lets go of the hops at once (see
  // HopSession::release_without_waiting).
  void release_without_waiting();

 private:
  struct Accept;
  TunnelHandle(std::vector<std::shared_ptr<HopSession>> hops, SocketAddress local_addr,
               std::shared_ptr<Accept> accept);

  std::vector<std::shared_ptr<HopSession>> hops_;
  SocketAddress local_addr_;
  std::shared_ptr<Accept> accept_;
};

// "Cannot open the local tunnel port: {}" with the system's error text,
// kind network, the reachability action and no code.
AppError tunnel_port_error(int os_error);

// The whole route of one connect attempt: every hop of `route` in chain
// order (the jumps, then the route's own host), hop i with secrets[i] (none
// past the end of the list) and its own limit of `hop_timeout`, then the
// listener forwarding to `target_host` and `target_port`. A failure releases
// the hops opened so far and answers that hop's error unchanged.
Result<std::unique_ptr<TunnelHandle>> open_ssh_route(const SshTunnel& route,
                                                     const std::vector<std::optional<std::string>>& secrets,
                                                     std::shared_ptr<HostKeyStore> store,
                                                     std::string target_host, std::uint16_t target_port,
                                                     std::chrono::seconds hop_timeout,
                                                     std::shared_ptr<const SshClientSettings> settings =
                                                         default_client_settings());

}  // namespace cv::ssh

// The client's handshake state machine (internal to the package): one object per handshake,
// each step expecting exactly the next message and refusing anything else with an alert.
#pragma once

#include <memory>
#include <optional>

#include "kernel/component/tls/engine/client.h"
#include "kernel/component/tls/engine/key_schedule.h"
#include "kernel/component/tls/engine/record.h"

namespace zelk::tls {

class ClientHandshake {
 public:
  ClientHandshake(std::unique_ptr<RecordLayer> layer, std::shared_ptr<const ca::TLSConfig> config, ClientHelloPlan plan,
                  ClientHooks hooks);

  netio::Task<Result<std::shared_ptr<Conn>>> Run();
  RecordLayer& Layer() { return *layer_; }
  std::optional<Alert> PendingAlert() const { return alert_; }

 private:
  Error Abort(Alert alert, std::string message);
  // The next handshake message, which must be of the type.
  netio::Task<Result<Bytes>> Expect(HandshakeType type);
  netio::Task<Result<Bytes>> Next();
  netio::Task<Result<void>> Retry(const ServerHello& hrr, const Bytes& raw);
  netio::Task<Result<std::shared_ptr<Conn>>> Run13(const ServerHello& sh, const Bytes& raw);
  netio::Task<Result<std::shared_ptr<Conn>>> Run12(const ServerHello& sh, const Bytes& raw);
  Result<void> CheckALPN(const Extensions& exts);
  Result<void> VerifyCertificates(const CertificateMsg& msg);
  bool Offered(uint16_t ext_type, uint16_t value) const;
  bool OfferedSuite(uint16_t suite) const;
  void QueueCompatCCS();
  // Adds early_data and pre_shared_key (last) to the hello for plan_.resume.
  void OfferPsk(ClientHello& hello);
  // Fills the binder into the marshalled hello (whose transcript so far is transcript_).
  Result<void> BindPsk(Bytes& hello);

  std::unique_ptr<RecordLayer> layer_;
  std::shared_ptr<const ca::TLSConfig> config_;
  ClientHelloPlan plan_;
  ClientHooks hooks_;
  std::optional<Alert> alert_;
  ConnectionState state_;
  Transcript transcript_;
  std::vector<ca::X509Ptr> peer_chain_;
  Bytes session_id_;
  bool offered13_ = false;
  bool offered12_ = false;
  bool retried_ = false;
  bool ccs_sent_ = false;
  uint16_t retry_suite_ = 0;
  bool psk_offered_ = false;
  bool early_offered_ = false;
  bool psk_accepted_ = false;
};

// Runs a client handshake over the layer; a failure sends the alert it calls for.
netio::Task<Result<std::shared_ptr<Conn>>> RunClientHandshake(std::unique_ptr<RecordLayer> layer,
                                                              std::shared_ptr<const ca::TLSConfig> config,
                                                              ClientHelloPlan plan, ClientHooks hooks);

}  // namespace zelk::tls

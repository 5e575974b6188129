// The XHTTP client: for every proxied connection it issues the requests of its mode (one
// two-way request; a download and a streamed upload; a download and a series of posts) and
// returns a connection whose reads are the downstream bytes and whose writes the upstream.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "kernel/common/context/context.h"
#include "kernel/transport/xhttp/config.h"
#include "kernel/transport/xhttp/reuse.h"
#include "kernel/transport/xhttp/transport.h"

namespace zelk::xhttp {

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Settles the mode ("xhttp mode %s is not implemented yet"), the post ranges and the
  // session id generator, and the reuse managers ("xhttp: download manager requires
  // download transport maker").
  static Result<std::shared_ptr<Client>> New(Config cfg, TransportMaker makeTransport,
                                             TransportMaker makeDownloadTransport, bool reality);
  ~Client();

  // Returns once the HTTP client has a connection for the first request; a refused reply
  // shows on the first read.
  netio::Task<Result<netio::ConnPtr>> Dial(Context ctx);
  // Ends every request of every connection and closes the reuse managers.
  Result<void> Close();

  const std::string& Mode() const { return mode_; }
  ReuseManager* UploadManager() const { return upload_manager_.get(); }

 private:
  Client() = default;
  struct Dialing;
  // (upload, download): the download shares the upload's when there is no download maker.
  std::pair<RoundTripperPtr, RoundTripperPtr> getTransport() const;
  netio::Task<Result<netio::ConnPtr>> DialStreamOne(Context ctx);
  netio::Task<Result<netio::ConnPtr>> DialStreamUp(Context ctx);
  netio::Task<Result<netio::ConnPtr>> DialPacketUp(Context ctx);
  Request NewRequest(const Config& cfg, std::string method) const;
  const Config& DownloadCfg() const { return cfg_.DownloadConfig ? *cfg_.DownloadConfig : cfg_; }

  Context ctx_;
  CancelFunc cancel_;
  std::string mode_;
  Config cfg_;
  Range sc_max_each_post_bytes_, sc_min_posts_interval_ms_;
  std::function<std::string()> generate_session_id_;
  TransportMaker make_transport_, make_download_transport_;
  std::shared_ptr<ReuseManager> upload_manager_, download_manager_;
};

}  // namespace zelk::xhttp

/*
 * Adapts the in-memory command decoders to streams: each function hands DecodeBuffered the decoder
 * for one command, to be run on bytes buffered from the reader.
 */
#include "kernel/transport/tuic/v5/stream_read.h"

#include "kernel/transport/tuic/v5/buffered_decode.h"

namespace zelk::tuic::v5 {

netio::Task<Result<CommandHead>> ReadCommandHead(net::BufferedReader& r) {
  return DecodeBuffered<CommandHead>(r, [](ByteReader& b) { return ReadCommandHead(b); });
}

netio::Task<Result<Authenticate>> ReadAuthenticateWithHead(CommandHead head, net::BufferedReader& r) {
  // These functions are not coroutines, so their parameters are gone once the task is returned;
  // head is therefore captured by value, and the caller must keep the reader alive until the task
  // ends.
  return DecodeBuffered<Authenticate>(r, [head](ByteReader& b) { return ReadAuthenticateWithHead(head, b); });
}

netio::Task<Result<Connect>> ReadConnectWithHead(CommandHead head, net::BufferedReader& r) {
  return DecodeBuffered<Connect>(r, [head](ByteReader& b) { return ReadConnectWithHead(head, b); });
}

netio::Task<Result<Packet>> ReadPacketWithHead(CommandHead head, net::BufferedReader& r) {
  return DecodeBuffered<Packet>(r, [head](ByteReader& b) { return ReadPacketWithHead(head, b); });
}

netio::Task<Result<Dissociate>> ReadDissociateWithHead(CommandHead head, net::BufferedReader& r) {
  return DecodeBuffered<Dissociate>(r, [head](ByteReader& b) { return ReadDissociateWithHead(head, b); });
}

// Unlike the WithHead forms, this one expects the command head still unread.
netio::Task<Result<Connect>> ReadConnect(net::BufferedReader& r) {
  return DecodeBuffered<Connect>(r, [](ByteReader& b) { return v5::ReadConnect(b); });
}

netio::Task<Result<Packet>> ReadPacket(net::BufferedReader& r) {
  return DecodeBuffered<Packet>(r, [](ByteReader& b) { return v5::ReadPacket(b); });
}

}  // namespace zelk::tuic::v5

/*
 * Gives each sniffer type its display text, with a fallback for values outside the enumerators.
 */
#include "kernel/api/sniffer/sniffer.h"

namespace zelk::api::sniffer {

std::string_view String(Type t) {
  switch (t) {
    case Type::TLS:
      return "TLS";
    case Type::HTTP:
      return "HTTP";
    case Type::QUIC:
      return "QUIC";
  }
  return "Unknown";
}

}  // namespace zelk::api::sniffer

// Big-endian fields of the wire forms, over std::byte.
#pragma once

#include <cstddef>
#include <cstdint>

#include <boost/endian/conversion.hpp>

namespace zelk::mkcp::wire {

// Boost's load and store functions take unsigned char pointers, hence the cast.
inline unsigned char* U(std::byte* p) { return reinterpret_cast<unsigned char*>(p); }
inline const unsigned char* U(const std::byte* p) { return reinterpret_cast<const unsigned char*>(p); }

// p needs no alignment but must have room for the whole field; 0x1234 is stored as 12 34.
inline void Put16(std::byte* p, uint16_t v) { boost::endian::store_big_u16(U(p), v); }
inline void Put32(std::byte* p, uint32_t v) { boost::endian::store_big_u32(U(p), v); }
inline uint16_t Get16(const std::byte* p) { return boost::endian::load_big_u16(U(p)); }
inline uint32_t Get32(const std::byte* p) { return boost::endian::load_big_u32(U(p)); }

}  // namespace zelk::mkcp::wire

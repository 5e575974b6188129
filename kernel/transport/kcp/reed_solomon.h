// Systematic Reed-Solomon erasure code over GF(2^8) (polynomial 0x11d, generator 2): the
// encoding matrix is the Vandermonde matrix of the shard indices times the inverse of its
// top square, so data shards pass unchanged and any `data` of the shards rebuild the rest.
// That is the matrix the common Go implementation builds, which the peers' parity needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zelk::kcp {

class ReedSolomon {
 public:
  // Shards total at most 256; nullopt for other counts.
  static std::optional<ReedSolomon> New(int data, int parity);

  int DataShards() const { return data_; }
  int ParityShards() const { return parity_; }
  // Fills parity[i] (each as long as the data shards) from the data shards.
  void Encode(std::span<const std::span<const std::byte>> data, std::span<const std::span<std::byte>> parity) const;
  // shards[i] empty when missing; all present ones of one length. Rebuilds the missing data
  // shards into out (one buffer per missing data index, in index order) and returns the
  // indices rebuilt; empty when fewer than `data` shards are present.
  std::vector<int> ReconstructData(std::span<const std::span<const std::byte>> shards,
                                   std::vector<std::vector<std::byte>>& out) const;

 private:
  ReedSolomon(int data, int parity, std::vector<uint8_t> matrix)
      : data_(data), parity_(parity), matrix_(std::move(matrix)) {}
  uint8_t At(int row, int col) const { return matrix_[size_t(row * data_ + col)]; }

  int data_;
  int parity_;
  std::vector<uint8_t> matrix_;  // (data + parity) x data, row-major
};

}  // namespace zelk::kcp

// Properties of the core executable itself that every one of its threads pays for.
#include <elf.h>

#include <fstream>
#include <vector>

#include <gtest/gtest.h>

namespace zelk::testing {
namespace {

bool ReadHeader(std::ifstream& in, Elf64_Ehdr& header) {
  return in.read(reinterpret_cast<char*>(&header), sizeof header) && header.e_ident[EI_CLASS] == ELFCLASS64;
}

// The size of the executable's static thread-local block (its PT_TLS segment), or -1.
long ThreadLocalBlockBytes(const char* path) {
  std::ifstream in(path, std::ios::binary);
  Elf64_Ehdr header{};
  if (!ReadHeader(in, header)) return -1;
  std::vector<Elf64_Phdr> segments(header.e_phnum);
  in.seekg(static_cast<std::streamoff>(header.e_phoff));
  if (!in.read(reinterpret_cast<char*>(segments.data()),
               static_cast<std::streamsize>(segments.size() * sizeof(Elf64_Phdr)))) {
    return -1;
  }
  for (const auto& s : segments) {
    if (s.p_type == PT_TLS) return static_cast<long>(s.p_memsz);
  }
  return 0;
}

TEST(CoreBinary, ItsThreadLocalBlockIsSmall) {
  // Every thread of the core (about two per processor core) clears this block as it starts,
  // and keeps its pages resident: random engines held in it directly made it 40 KiB.
  const long bytes = ThreadLocalBlockBytes(ZELK_CORE_BINARY);
  ASSERT_GE(bytes, 0) << ZELK_CORE_BINARY << " is not a readable 64-bit ELF file";
  EXPECT_LE(bytes, 16 * 1024);
}

}  // namespace
}  // namespace zelk::testing

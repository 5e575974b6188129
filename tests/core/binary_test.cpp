// Properties of the core executable itself that every one of its threads pays for.
#include <elf.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/common/testing/loopback_port.h"
#include "kernel/common/testing/tree_paths.h"
#include "tests/core/core_session.h"
#include "tests/core/socks_tunnels.h"

namespace zelk::testing {
namespace {

const char* CoreBinary() { return ProgramPath("ZelkCloudCore").c_str(); }
std::string StartOrder() { return SourcePath("core/main/start-order.txt"); }

// The libraries that few configurations use: the core opens each at its first call
// (kernel/common/lazylib), with what it pulls in, instead of at start. The sanitizers' runtime
// links libresolv and libm itself, and a shared C++ runtime needs libm.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZELK_SANITIZER_RUNTIME 1
#endif
#endif
constexpr const char* kLazyLibraries[] = {
    "libssh.so.4",    "libarchive.so.13", "libpsl.so.5",     "libzstd.so.1",      "liblzo2.so.2",
    "libsnappy.so.1", "libz.so.1",        "libpcre2-8.so.0", "libmaxminddb.so.0", "libnghttp2.so.14",
    "libmnl.so.0",    "libcrypto.so.3",   "libssl.so.3",     "libre2.so.9",
#ifndef ZELK_SANITIZER_RUNTIME
    "libresolv.so.2",
#ifdef ZELK_CORE_STATIC_RUNTIME
    "libm.so.6",
#endif
#endif
};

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

// The entries of every section of a type (SHT_SYMTAB, SHT_DYNAMIC) with the text of the string
// table it names; `visit` takes each entry and that text.
template <class Entry, class Visit>
void ForEachEntry(const char* path, uint32_t type, Visit visit) {
  std::ifstream in(path, std::ios::binary);
  Elf64_Ehdr header{};
  if (!ReadHeader(in, header)) return;
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  in.seekg(static_cast<std::streamoff>(header.e_shoff));
  in.read(reinterpret_cast<char*>(sections.data()), static_cast<std::streamsize>(sections.size() * sizeof(Elf64_Shdr)));
  for (const auto& s : sections) {
    if (!in || s.sh_type != type || s.sh_link >= sections.size()) continue;
    const auto& strings = sections[s.sh_link];
    std::string text(strings.sh_size, '\0');
    in.seekg(static_cast<std::streamoff>(strings.sh_offset));
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    std::vector<Entry> entries(s.sh_size / sizeof(Entry));
    in.seekg(static_cast<std::streamoff>(s.sh_offset));
    in.read(reinterpret_cast<char*>(entries.data()), static_cast<std::streamsize>(entries.size() * sizeof(Entry)));
    for (const auto& e : entries) visit(e, text);
  }
}

// The names of the functions in the executable's symbol table; empty when it has none.
std::set<std::string> FunctionNames(const char* path) {
  std::set<std::string> names;
  ForEachEntry<Elf64_Sym>(path, SHT_SYMTAB, [&](const Elf64_Sym& sym, const std::string& text) {
    if (ELF64_ST_TYPE(sym.st_info) == STT_FUNC && sym.st_name < text.size()) names.emplace(text.c_str() + sym.st_name);
  });
  return names;
}

// The libraries the executable names to the loader (its DT_NEEDED entries).
std::set<std::string> NeededLibraries(const char* path) {
  std::set<std::string> names;
  ForEachEntry<Elf64_Dyn>(path, SHT_DYNAMIC, [&](const Elf64_Dyn& e, const std::string& text) {
    if (e.d_tag == DT_NEEDED && e.d_un.d_val < text.size()) names.emplace(text.c_str() + e.d_un.d_val);
  });
  return names;
}

// The symbols the executable defines in its dynamic symbol table: what it exports to the
// libraries it loads.
std::set<std::string> ExportedSymbols(const char* path) {
  std::set<std::string> names;
  ForEachEntry<Elf64_Sym>(path, SHT_DYNSYM, [&](const Elf64_Sym& sym, const std::string& text) {
    if (sym.st_shndx != SHN_UNDEF && ELF64_ST_BIND(sym.st_info) != STB_LOCAL && sym.st_name < text.size() &&
        text[sym.st_name] != '\0') {
      names.emplace(text.c_str() + sym.st_name);
    }
  });
  return names;
}

TEST(CoreBinary, TheStartOrderNamesFunctionsTheCoreHas) {
  // The linker lays out the functions of this list together; the names of functions that were
  // renamed or removed since it was recorded are skipped, and the start's code spreads again.
  const std::set<std::string> functions = FunctionNames(CoreBinary());
  ASSERT_FALSE(functions.empty()) << CoreBinary() << " has no symbol table";
  std::ifstream order(StartOrder());
  size_t listed = 0, missing = 0;
  std::string first_missing;
  size_t sections = 0;
  for (std::string name; std::getline(order, name);) {
    if (name.empty()) continue;
    // A comment heads each section (the start's, the first connection's): the linker skips it.
    if (name[0] == '#') {
      ++sections;
      continue;
    }
#ifndef ZELK_CORE_LAID_OUT
    // This build compiles the runtime and the libraries the list names too differently (their
    // clones, what it inlines), or loads them shared: only the project's own functions (its
    // namespace in the mangled name) are looked for.
    if (name.find("4zelk") == std::string::npos) continue;
#endif
    ++listed;
    if (functions.contains(name)) continue;
    if (missing++ == 0) first_missing = name;
  }
  ASSERT_GT(listed, 100u) << StartOrder();
  EXPECT_GE(sections, 1u) << StartOrder() << " lacks the first connection's functions: record the order again";
  EXPECT_LE(missing * 20, listed) << missing << " of " << listed << " functions are gone (" << first_missing
                                  << "): record the order again (core/main/CMakeLists.txt says how)";
}

TEST(CoreBinary, TheLibrariesOfFewConfigurationsAreNotLoadedAtStart) {
  const std::set<std::string> needed = NeededLibraries(CoreBinary());
  ASSERT_TRUE(needed.contains("libc.so.6")) << CoreBinary() << " names no libraries";
  for (const char* lazy : kLazyLibraries) {
    EXPECT_FALSE(needed.contains(lazy))
        << lazy << ": the core calls a function of it that its stubs (kernel/common/lazylib) or jumps "
        << "(core/main/openssl.cpp, re2.cpp, libm.cpp) lack; `nm -D --undefined-only` of the core names it";
  }
}

// The names of the files a process maps.
std::set<std::string> MappedFiles(int pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> files;
  for (std::string line; std::getline(maps, line);) {
    if (const auto slash = line.rfind('/'); slash != std::string::npos) files.insert(line.substr(slash + 1));
  }
  return files;
}

TEST(CoreBinary, AStartedCoreWithAListenerOpensNoneOfThoseLibraries) {
  // Not named to the loader is not enough: a static initialiser that calls into one of them
  // (a constant computed by the library) opens it at start all the same.
  CoreSession s;
  s.WriteConfig(MixedPortConfig(FreeLoopbackPort(), "rules:\n  - MATCH,DIRECT\n"));
  ASSERT_EQ(s.InitAndSetup(), "");
  ASSERT_EQ(s.Result("startListener"), true);
  const std::set<std::string> files = MappedFiles(s.core().pid());
  ASSERT_FALSE(files.empty());
  for (const char* lazy : kLazyLibraries) {
    const std::string prefix = std::string(lazy).substr(0, std::string(lazy).find(".so") + 3);
    for (const auto& f : files) EXPECT_NE(f.rfind(prefix, 0), 0u) << f << " is mapped";
  }
}

TEST(CoreBinary, ACoreRelayingADirectConnectionOpensNoneOfThoseLibraries) {
  // A connection seeds the thread's hash and random engines on its way: from the kernel's
  // generator, not OpenSSL's, whose library kept 3.4 MB resident in a core that speaks no TLS.
  HoldingOrigin origin;
  CoreSession s;
  const int port = FreeLoopbackPort();
  s.WriteConfig(MixedPortConfig(port, "rules:\n  - MATCH,DIRECT\n"));
  ASSERT_EQ(s.InitAndSetup(), "");
  ASSERT_EQ(s.Result("startListener"), true);
  std::vector<int> tunnels;
  for (int i = 0; i < 8; ++i) {
    const int fd = SocksTunnel(port, origin.port());
    ASSERT_GE(fd, 0) << "tunnel " << i;
    tunnels.push_back(fd);
  }
  const std::set<std::string> files = MappedFiles(s.core().pid());
  for (int fd : tunnels) ::close(fd);
  ASSERT_FALSE(files.empty());
  for (const char* lazy : kLazyLibraries) {
    const std::string prefix = std::string(lazy).substr(0, std::string(lazy).find(".so") + 3);
    for (const auto& f : files) EXPECT_NE(f.rfind(prefix, 0), 0u) << f << " is mapped";
  }
}

#ifdef ZELK_CORE_STATIC_RUNTIME
TEST(CoreBinary, ItCarriesTheCxxRuntimeAndTheLibrariesOfEveryStart) {
  // Linked into its text (core/main/CMakeLists.txt): loading the shared ones kept 2.9 MB resident.
  const std::set<std::string> needed = NeededLibraries(CoreBinary());
  ASSERT_TRUE(needed.contains("libc.so.6")) << CoreBinary() << " names no libraries";
  for (const char* linked : {"libstdc++.so.6", "libgcc_s.so.1", "libyaml-cpp.so.0.7", "libfyaml.so.0", "libfmt.so.9",
                             "libsodium.so.23", "liblmdb.so.0"}) {
    EXPECT_FALSE(needed.contains(linked)) << linked << " is named to the loader";
  }
}

TEST(CoreBinary, ACoreThatCallsOpenSslMapsNoSharedCopyOfIt) {
  // OpenSSL is linked into the core's text too: the shared libcrypto kept 4.1 MB resident
  // after a TLS download (its symbol and relocation tables, and the code its first algorithm
  // fetch spreads over). A Trojan proxy hashes its password through it as the configuration loads.
  CoreSession s;
  s.WriteConfig(MixedPortConfig(FreeLoopbackPort(), "proxies:\n"
                                                    "  - {name: t, type: trojan, server: 127.0.0.1, port: 9, "
                                                    "password: carried, sni: example.test}\n"
                                                    "rules:\n  - MATCH,t\n"));
  ASSERT_EQ(s.InitAndSetup(), "");
  const nlohmann::json proxies = s.Result("getProxies");
  ASSERT_TRUE(proxies["proxies"].contains("t")) << proxies.dump();
  const std::set<std::string> files = MappedFiles(s.core().pid());
  ASSERT_FALSE(files.empty());
  for (const char* shared : {"libcrypto.so", "libssl.so"}) {
    for (const auto& f : files) EXPECT_NE(f.rfind(shared, 0), 0u) << f << " is mapped";
  }
}
#endif

// What the core's own copies of the C++ runtime and of the libraries it carries are called: a
// library loaded later binds to an exported one instead of its own (the shared C++ runtime that
// RE2 brings to a string stream's destructor, which then miscounts the shared classic locale).
bool IsCarriedLibrarySymbol(const std::string& name) {
  // The C++ runtime's entry points and the mangled names in std (functions, vtables, type
  // information, guard variables of its statics).
  for (const char* prefix : {"_ZNSt", "_ZNKSt", "_ZSt", "_ZTVSt", "_ZTVNSt", "_ZTISt", "_ZTINSt", "_ZTSSt", "_ZTSNSt",
                             "_ZGVNSt", "_ZGVZNSt", "_ZZNSt", "_ZTTNSt", "__cxa", "__gxx", "_Unwind", "__cxx",
                             "_ZN9__gnu_cxx", "_ZN10__cxxabiv1", "_ZTIN10__cxxabiv1", "_ZTVN10__cxxabiv1",
                             // yaml-cpp, libfyaml, libsodium, LMDB, fmt.
                             "_ZN4YAML", "_ZNK4YAML", "_ZTVN4YAML", "_ZTIN4YAML", "fy_", "XXH", "sodium_", "crypto_",
                             "randombytes", "mdb_", "_ZN3fmt", "_ZNK3fmt",
                             // OpenSSL: a library opened later that links the shared one (libssh) would
                             // bind to these and mix the two copies' objects.
                             "EVP_", "SSL_", "TLS_", "X509", "OPENSSL_", "OSSL_", "ossl_", "CRYPTO_", "BIO_", "BN_",
                             "EC_", "ERR_", "PEM_", "ASN1_", "RAND_", "OBJ_", "d2i_", "i2d_", "HMAC", "SHA"}) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

TEST(CoreBinary, ItExportsNoneOfTheRuntimeAndLibrariesItCarries) {
  const std::set<std::string> exported = ExportedSymbols(CoreBinary());
  ASSERT_FALSE(exported.empty()) << CoreBinary() << " has no dynamic symbols";
#ifdef ZELK_SANITIZER_RUNTIME
  // The sanitizers' runtime exports its interceptors of the C++ runtime's entry points (and of
  // libc's functions, which the last check leaves out in this build).
  const std::set<std::string> interceptors = {"__cxa_atexit", "__cxa_rethrow_primary_exception", "__cxa_throw"};
#else
  const std::set<std::string> interceptors;
#endif
  for (const auto& name : exported) {
    if (interceptors.contains(name)) continue;
    EXPECT_FALSE(IsCarriedLibrarySymbol(name))
        << name << " is exported (--exclude-libs and exports.map in core/main/CMakeLists.txt)";
  }
#ifndef ZELK_SANITIZER_RUNTIME
  // Besides libc's data that the executable holds by copy relocations (the carried runtime's
  // references to it), it exports nothing.
  const std::set<std::string> libc_data = {"__libc_single_threaded", "stderr", "stdin", "stdout"};
  for (const auto& name : exported) EXPECT_TRUE(libc_data.contains(name)) << name << " is exported";
#endif
}

TEST(CoreBinary, AnOverrideWithARegexOpensRE2AtItsFirstUseAndRenamesByIt) {
  // RE2 is opened with the shared C++ runtime it needs beside the optimised core's own copy;
  // the pattern, the names of its groups and the replaced text pass between the two.
  CoreSession s;
  s.WriteConfig(MixedPortConfig(FreeLoopbackPort(), R"yaml(proxy-providers:
  p:
    type: inline
    payload:
      - {name: hk-one, type: direct}
    override:
      override-expr: ['(.name) |= sub("hk-(?P<n>[a-z]+)"; "Hong Kong ${n}")']
proxy-groups:
  - {name: Proxy, type: select, use: [p]}
rules:
  - MATCH,Proxy
)yaml"));
  ASSERT_EQ(s.InitAndSetup(), "");
  const nlohmann::json proxies = s.Result("getProxies");
  EXPECT_EQ(proxies["proxies"]["Proxy"]["now"], "Hong Kong one") << proxies.dump();
  bool re2 = false;
  for (const auto& f : MappedFiles(s.core().pid())) re2 = re2 || f.rfind("libre2.so", 0) == 0;
  EXPECT_TRUE(re2) << "the override was applied without RE2";
}

TEST(CoreBinary, ItsThreadLocalBlockIsSmall) {
  // Every thread of the core (about two per processor core) clears this block as it starts,
  // and keeps its pages resident: random engines held in it directly made it 40 KiB.
  const long bytes = ThreadLocalBlockBytes(CoreBinary());
  ASSERT_GE(bytes, 0) << CoreBinary() << " is not a readable 64-bit ELF file";
  EXPECT_LE(bytes, 16 * 1024);
}

}  // namespace
}  // namespace zelk::testing

/*
 * Reads an ELF file into memory and reduces it to an entry address, loadable segments and a map of
 * symbols by name, all copied out before the libelf handle is ended. load() gathers the bytes and
 * hands them to parse(), which checks the header, then takes the segments, then the symbols, and
 * throws an Error with the path if the image cannot be used. find() and symbol_at() query the
 * finished map.
 */
#include "vboard/elf_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <fmt/format.h>

#include <memory>

#include "vboard/error.h"

namespace vb {

namespace {

// Ends the libelf handle on each way out of parse(), the exceptions thrown by fail() included.
struct ElfHandle {
  Elf* elf = nullptr;
  ~ElfHandle() {
    if (elf != nullptr) elf_end(elf);
  }
};

struct FileHandle {
  int fd = -1;
  ~FileHandle() {
    if (fd >= 0) close(fd);
  }
};

[[noreturn]] void fail(const std::string& path, const std::string& what) { throw Error(fmt::format("{}: {}", path, what)); }

std::string elf_message() {
  // The argument -1 asks for the most recent error. A std::string cannot be built from null, hence
  // the fallback.
  const char* m = elf_errmsg(-1);
  return m != nullptr ? m : "unknown libelf error";
}

// One past the last 32-bit address; it needs 64 bits itself.
constexpr uint64_t kAddressSpace = uint64_t{1} << 32;

}  // namespace

ElfImage ElfImage::load(const std::string& path) {
  FileHandle f;
  f.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) fail(path, "cannot open the image file");
  struct stat st {};
  // The check is made on the open descriptor, so it concerns the same file that is read below.
  if (fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) fail(path, "not a regular file");
  std::vector<uint8_t> bytes;
  uint8_t chunk[65536];
  // read() may return fewer bytes than asked for, so only a result of 0 ends the loop.
  for (;;) {
    const ssize_t n = read(f.fd, chunk, sizeof chunk);
    if (n < 0) fail(path, "cannot read the image file");
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  return parse(bytes, path);
}

ElfImage ElfImage::parse(std::span<const uint8_t> bytes, const std::string& path) {
  // libelf requires this call before its other functions are used.
  if (elf_version(EV_CURRENT) == EV_NONE) fail(path, "libelf is out of date");
  if (bytes.empty()) fail(path, "empty file, not an ELF file");
  // libelf reads from a buffer of its own for the life of the handle (declared first: freed last).
  std::vector<char> buffer(bytes.begin(), bytes.end());
  ElfHandle h;
  h.elf = elf_memory(buffer.data(), buffer.size());
  if (h.elf == nullptr) fail(path, "not readable as ELF: " + elf_message());
  if (elf_kind(h.elf) != ELF_K_ELF) fail(path, "not an ELF file");

  GElf_Ehdr ehdr;
  if (gelf_getehdr(h.elf, &ehdr) == nullptr) fail(path, "no ELF header: " + elf_message());
  if (ehdr.e_ident[EI_CLASS] != ELFCLASS32) fail(path, "not a 32-bit ELF file");
  if (ehdr.e_ident[EI_DATA] != ELFDATA2LSB) fail(path, "not a little-endian ELF file");
  if (ehdr.e_machine != EM_ARM) fail(path, fmt::format("machine {} is not ARM", ehdr.e_machine));
  if (ehdr.e_type != ET_EXEC) fail(path, "not an executable image (an object file or a library?)");

  ElfImage image;
  image.path_ = path;
  image.entry_ = static_cast<uint32_t>(ehdr.e_entry);

  size_t phnum = 0;
  if (elf_getphdrnum(h.elf, &phnum) != 0) fail(path, "no program headers: " + elf_message());
  const char* raw = buffer.data();
  const uint64_t file_size = buffer.size();
  for (size_t i = 0; i < phnum; ++i) {
    GElf_Phdr ph;
    if (gelf_getphdr(h.elf, static_cast<int>(i), &ph) == nullptr) fail(path, fmt::format("program header {} unreadable", i));
    if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
    // Both fields are 32 bits wide in an ELFCLASS32 file, so their 64-bit sum cannot wrap.
    if (ph.p_offset + ph.p_filesz > file_size || ph.p_filesz > ph.p_memsz) {
      fail(path, fmt::format("program header {} lies outside the file", i));
    }
    // End addresses stay representable in 32 bits, so that users may add address and size.
    if (ph.p_vaddr + ph.p_memsz >= kAddressSpace || ph.p_paddr + ph.p_filesz >= kAddressSpace) {
      fail(path, fmt::format("program header {} reaches the end of the 32-bit address space", i));
    }
    Segment s;
    s.vaddr = static_cast<uint32_t>(ph.p_vaddr);
    s.paddr = static_cast<uint32_t>(ph.p_paddr);
    s.memsz = static_cast<uint32_t>(ph.p_memsz);
    // Holds p_filesz bytes, which may be fewer than memsz, or none at all.
    s.bytes.assign(raw + ph.p_offset, raw + ph.p_offset + ph.p_filesz);
    image.segments_.push_back(std::move(s));
  }
  if (image.segments_.empty()) fail(path, "no loadable segment");

  Elf_Scn* scn = nullptr;
  while ((scn = elf_nextscn(h.elf, scn)) != nullptr) {
    GElf_Shdr sh;
    if (gelf_getshdr(scn, &sh) == nullptr || sh.sh_type != SHT_SYMTAB) continue;
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (data == nullptr || sh.sh_entsize == 0) fail(path, "symbol table unreadable");
    const size_t count = sh.sh_size / sh.sh_entsize;
    for (size_t k = 0; k < count; ++k) {
      GElf_Sym sym;
      if (gelf_getsym(data, static_cast<int>(k), &sym) == nullptr) continue;
      const int type = GELF_ST_TYPE(sym.st_info);
      if (type != STT_FUNC && type != STT_OBJECT && type != STT_NOTYPE) continue;
      // This also drops entry 0, the reserved null symbol.
      if (sym.st_shndx == SHN_UNDEF) continue;
      const char* name = elf_strptr(h.elf, sh.sh_link, sym.st_name);
      if (name == nullptr || *name == '\0' || *name == '$') continue;  // mapping symbols $t, $d
      // The address is stored as it stands, so a Thumb function keeps bit 0 set; symbol_at()
      // clears it.
      Symbol s{name, static_cast<uint32_t>(sym.st_value), static_cast<uint32_t>(sym.st_size), type == STT_FUNC};
      // A global definition wins over a local one of the same name.
      auto [it, inserted] = image.symbols_.emplace(s.name, s);
      // Among local definitions of one name the first stays.
      if (!inserted && GELF_ST_BIND(sym.st_info) == STB_GLOBAL) it->second = s;
    }
  }
  if (image.symbols_.empty()) fail(path, "no symbol table (stripped image?)");
  return image;
}

std::optional<Symbol> ElfImage::find(const std::string& name) const {
  auto it = symbols_.find(name);
  if (it == symbols_.end()) return std::nullopt;
  return it->second;
}

// Scans all symbols and returns the smallest that covers the address, so a nested symbol beats the
// one around it. A function stored as 0x08000101 with size 0x10 covers 0x08000100 to 0x0800010F.
// Symbols of size 0 do not match.
std::optional<Symbol> ElfImage::symbol_at(uint32_t address) const {
  std::optional<Symbol> best;
  for (const auto& [name, s] : symbols_) {
    const uint32_t start = s.function ? (s.address & ~1u) : s.address;
    // Comparing the offset with the size avoids start + size, which could wrap.
    if (s.size == 0 || address < start || address - start >= s.size) continue;
    if (!best || s.size < best->size) best = s;
  }
  return best;
}

}  // namespace vb

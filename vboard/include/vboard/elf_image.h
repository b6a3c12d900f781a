// A firmware image read from an ELF file: its loadable segments and its symbols.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vb {

struct Segment {
  uint32_t vaddr = 0;  // where the bytes live while the program runs
  uint32_t paddr = 0;  // where they are stored in the image (flash)
  uint32_t memsz = 0;
  std::vector<uint8_t> bytes;  // p_filesz bytes of the file
};

struct Symbol {
  std::string name;
  uint32_t address = 0;  // functions: with the Thumb bit as the ELF gives it
  uint32_t size = 0;
  bool function = false;
};

class ElfImage {
 public:
  // Throws vb::Error naming the file and what is wrong with it.
  static ElfImage load(const std::string& path);
  // The same from the file's bytes in memory; `name` stands for the file in errors
  // and is what path() returns.
  static ElfImage parse(std::span<const uint8_t> bytes, const std::string& name);

  const std::string& path() const { return path_; }  // or the name given to parse()
  uint32_t entry() const { return entry_; }
  const std::vector<Segment>& segments() const { return segments_; }
  const std::map<std::string, Symbol>& symbols() const { return symbols_; }
  std::optional<Symbol> find(const std::string& name) const;
  // The symbol whose range holds the address (functions compared without the Thumb bit).
  std::optional<Symbol> symbol_at(uint32_t address) const;

 private:
  std::string path_;
  uint32_t entry_ = 0;
  std::vector<Segment> segments_;
  std::map<std::string, Symbol> symbols_;
};

}  // namespace vb

// Firmware images read from memory as from a file, and a one-line error for each
// kind of damaged image.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "vboard/elf_image.h"
#include "vboard/error.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Checks vb::ElfImage on a good image and on damaged ones. The probe image is read into a byte
// vector, and one test parses those bytes and compares the result with loading the same file from
// disk. Each damaged case takes a fresh copy of the bytes, changes it in place, and expects parse
// to throw a vb::Error that starts with the name passed in and contains the case's text. The
// changes go by ELF32 header offsets, so they depend on the probe being a 32-bit little-endian
// image.
std::vector<uint8_t> probe_bytes() {
  std::ifstream in(TOUCHKEY_PROBE_IMAGE, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads a little-endian word: bytes 34 00 00 00 give 0x34. Each byte is widened to uint32_t before
// its shift, so a top byte of 0x80 or more does not land in the sign bit of an int. An offset past
// the end throws std::out_of_range.
uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t{b.at(at)} | uint32_t{b.at(at + 1)} << 8 | uint32_t{b.at(at + 2)} << 16 | uint32_t{b.at(at + 3)} << 24;
}
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b.at(at) = uint8_t(v);
  b.at(at + 1) = uint8_t(v >> 8);
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.at(at + i) = uint8_t(v >> (8 * i));
}

// File offset of the first PT_LOAD program header (ELF32: e_phoff at 28, 32-byte entries).
size_t first_load_header(const std::vector<uint8_t>& b) {
  const size_t phoff = get32(b, 28);
  const size_t phnum = b.at(44) | b.at(45) << 8;
  for (size_t i = 0; i < phnum; ++i) {
    if (get32(b, phoff + 32 * i) == 1) return phoff + 32 * i;
  }
  ADD_FAILURE() << "the probe image has no PT_LOAD header";
  return phoff;
}

TEST(ElfImageParse, ReadsFromMemoryWhatLoadReadsFromTheFile) {
  const auto file = vb::ElfImage::load(TOUCHKEY_PROBE_IMAGE);
  const auto memory = vb::ElfImage::parse(probe_bytes(), "probe in memory");
  EXPECT_EQ(memory.path(), "probe in memory");
  EXPECT_EQ(memory.entry(), file.entry());
  ASSERT_EQ(memory.segments().size(), file.segments().size());
  for (size_t i = 0; i < file.segments().size(); ++i) {
    EXPECT_EQ(memory.segments()[i].vaddr, file.segments()[i].vaddr);
    EXPECT_EQ(memory.segments()[i].paddr, file.segments()[i].paddr);
    EXPECT_EQ(memory.segments()[i].memsz, file.segments()[i].memsz);
    EXPECT_EQ(memory.segments()[i].bytes, file.segments()[i].bytes);
  }
  // Symbols are matched by name, not by position. Comparing the counts first also catches a symbol
  // that exists just in the parsed copy.
  ASSERT_EQ(memory.symbols().size(), file.symbols().size());
  for (const auto& [name, s] : file.symbols()) {
    const auto m = memory.find(name);
    ASSERT_TRUE(m.has_value()) << name;
    EXPECT_EQ(m->address, s.address) << name;
    EXPECT_EQ(m->size, s.size) << name;
    EXPECT_EQ(m->function, s.function) << name;
  }
}

TEST(ElfImageParse, RefusesAFolder) {
  try {
    vb::ElfImage::load(::testing::TempDir());
    FAIL() << "a folder was read as an image";
  } catch (const vb::Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("not a regular file"));
  }
}

struct Damage {
  const char* what;
  void (*apply)(std::vector<uint8_t>&);
  const char* error;
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.what; }

class DamagedImage : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedImage, IsRefusedInOneLineNamingTheImage) {
  auto bytes = probe_bytes();
  // An image that could not be opened reads as an empty vector, which would let the "empty" case
  // pass by mistake. The check also ensures that the 52-byte ELF32 header is there to be changed.
  ASSERT_GT(bytes.size(), 64u);
  GetParam().apply(bytes);
  try {
    vb::ElfImage::parse(bytes, "img.elf");
    FAIL() << "accepted";
  } catch (const vb::Error& e) {
    EXPECT_THAT(e.what(), StartsWith("img.elf: "));
    EXPECT_THAT(e.what(), HasSubstr(GetParam().error));
    EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << "one line";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedImage,
    ::testing::Values(
        Damage{"empty", [](std::vector<uint8_t>& b) { b.clear(); }, "empty file"},
        Damage{"not ELF", [](std::vector<uint8_t>& b) { b.at(1) = 'X'; }, "not an ELF file"},
        Damage{"other machine", [](std::vector<uint8_t>& b) { put16(b, 18, 3); }, "machine 3 is not ARM"},
        Damage{"object file", [](std::vector<uint8_t>& b) { put16(b, 16, 1); }, "not an executable image"},
        Damage{"segment past the file",
               [](std::vector<uint8_t>& b) { put32(b, first_load_header(b) + 4, 0xFFFFFF00u); }, "lies outside the file"},
        // vaddr + memsz is exactly 2^32: wraps to 0 in 32-bit arithmetic.
        Damage{"segment to the end of the address space",
               [](std::vector<uint8_t>& b) {
                 const size_t ph = first_load_header(b);
                 // The memory size is at offset 20 of the entry and vaddr at 8. With vaddr
                 // 0x08000000 the size becomes 0xF8000000, and the two add up to 0x100000000.
                 put32(b, ph + 20, 0u - get32(b, ph + 8));
               },
               "reaches the end of the 32-bit address space"},
        Damage{"no loadable segment",
               [](std::vector<uint8_t>& b) {
                 const size_t phoff = get32(b, 28);
                 const size_t phnum = b.at(44) | b.at(45) << 8;
                 for (size_t i = 0; i < phnum; ++i) {
                   // The loop retypes the whole table, since one PT_LOAD left over would still
                   // give the parser a segment to load.
                   if (get32(b, phoff + 32 * i) == 1) put32(b, phoff + 32 * i, 4);  // PT_LOAD -> PT_NOTE
                 }
               },
               "no loadable segment"}),
    [](const auto& info) {
      // gtest takes letters, digits and underscores in these names, so "not ELF" becomes
      // "not_ELF". Cases that differ in punctuation alone would collide.
      std::string n = info.param.what;
      for (char& c : n) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return n;
    });

}  // namespace

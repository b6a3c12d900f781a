// The shipped image: its library symbols and the sizes of the library state.
#include <fcntl.h>
#include <gelf.h>
#include <gtest/gtest.h>
#include <libelf.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "TK_LIB.h"
#include "vboard/board.h"

namespace {

struct Object {
  const char* name;
  uint32_t size;
};

// One case runs per Object. A size of 0 or a function under that name fails the case, so a resized
// or removed library variable is reported by its own name.
class LibraryObject : public ::testing::TestWithParam<Object> {};

TEST_P(LibraryObject, HasItsNameAndSizeInTheImage) {
  vb::Board board(TOUCHKEY_IMAGE, vb::traced());
  const vb::Symbol& s = board.symbol(GetParam().name);
  EXPECT_FALSE(s.function);
  EXPECT_EQ(s.size, GetParam().size);
  // RAM start is a lower bound on the address; the upper end of RAM is not checked here.
  EXPECT_GE(s.address, vb::kRamBase);
}

// The lambda turns the object name into the test name. GoogleTest accepts letters, digits and
// underscores there and requires unique names, so an object may be listed once.
INSTANTIATE_TEST_SUITE_P(State, LibraryObject,
                         ::testing::Values(Object{"TK_STRUCT", 288}, Object{"TK_DATA", 48}, Object{"ChargeDataBuff", 18},
                                           Object{"xx3Freq", 6}, Object{"yy3Freq", 6}, Object{"BASE_YS", 2},
                                           Object{"iData", 2}, Object{"TK_OUT_SINGLE", 4}, Object{"TK_MAX_NUM", 1},
                                           Object{"TK_AP", 1}, Object{"TK_OK_single", 1}, Object{"TK_OK_strongest", 1},
                                           Object{"Upcount", 1}, Object{"Downcount", 1}, Object{"Equalcount", 1},
                                           Object{"SignalNoiseRatio", 1}, Object{"TOUCH_READ_OK", 1}, Object{"TK_TIMER", 1},
                                           Object{"TK_OUT_strongest", 1}, Object{"MAX_TMP", 1}, Object{"MAX1_TMP", 1},
                                           Object{"MIN1", 1}, Object{"INT_COUNT", 1}, Object{"capturecount", 1},
                                           Object{"ucFrequ1", 1}, Object{"ucFrequ2", 1}, Object{"ucFrequ3", 1},
                                           Object{"ucFrequNum", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LibraryTypes, RecordLayoutsMatchTheImage) {
  // These sizes are checked when the test is built, with the host's layout of the structs; the
  // line below ties them to the image: 24 * 12 = 288 bytes.
  static_assert(sizeof(TK_KeyDef) == 12 && sizeof(TK_WorkDef) == 14 && sizeof(TSC_ParaDef) == 8);
  vb::Board board(TOUCHKEY_IMAGE, vb::traced());
  EXPECT_EQ(board.symbol("TK_STRUCT").size, 24 * sizeof(TK_KeyDef));
}

// Every function the library and the drivers name, called by the demo or not.
std::vector<std::string> InterfaceFunctions() {
  std::vector<std::string> names = {
      "TSC_Init",          "TSC_Start",         "TSC_GetStrongest",  "TSC_DataProcessing", "Sub2data",
      "findZJ2base",       "median",            "IO_Init",           "IO_Analog",          "IO_Release",
      "Get_Frequ",         "Touch_Init",        "TIM1_Init",         "TIM3_Init",          "COMP1_DAC1_Init",
      "TIM1_CH1_Init",     "TIM1_CH2_Init",     "TIM1_CH3_Init",     "COMP1_DAC1_Touch1",  "COMP1_DAC1_Touch2",
      "COMP1_DAC1_Touch3", "TIM1_ON",           "TIM1_OFF",          "TIM3_ON",            "TIM3_OFF",
      "JudgeGroupCharge",  "Touch1_Charge",     "Touch2_Charge",     "Touch3_Charge",      "DelayuS",
      "GPIO_Init",         "GPIO_SetBits",      "GPIO_ResetBits",    "RCC_AHBPeriphClockCmd"};
  for (int n = 1; n <= 24; ++n) names.push_back("TSC_EnableKey" + std::to_string(n));
  return names;
}

TEST(LibraryFunctions, EveryInterfaceFunctionIsInTheTestImage) {
  vb::Board board(TOUCHKEY_TEST_IMAGE, vb::traced());
  for (const auto& n : InterfaceFunctions()) {
    ASSERT_TRUE(board.has_symbol(n)) << n;
    EXPECT_TRUE(board.symbol(n).function) << n;
  }
}

// The shipped image links what the demo calls and nothing else: the enable
// functions of the keys it does not use are not in it.
TEST(LibraryFunctions, TheShippedImageHasOnlyWhatTheDemoCalls) {
  vb::Board board(TOUCHKEY_IMAGE, vb::traced());
  for (int n = 1; n <= 24; ++n) {
    const std::string name = "TSC_EnableKey" + std::to_string(n);
    EXPECT_EQ(board.has_symbol(name), n >= 9 && n <= 16) << name;
  }
  for (const char* n : {"TSC_Init", "TSC_Start", "TSC_DataProcessing", "TSC_GetStrongest", "JudgeGroupCharge"}) {
    ASSERT_TRUE(board.has_symbol(n)) << n;
    EXPECT_TRUE(board.symbol(n).function) << n;
  }
}

// The two images are linked from the same objects: a function present in both has
// the same size in both (its code differs only where it names an address).
TEST(LibraryFunctions, FunctionsOfBothImagesHaveTheSameSize) {
  vb::Board shipped(TOUCHKEY_IMAGE, vb::traced());
  vb::Board test(TOUCHKEY_TEST_IMAGE, vb::traced());
  int compared = 0;
  for (const auto& n : InterfaceFunctions()) {
    if (!shipped.has_symbol(n)) continue;
    const vb::Symbol& a = shipped.symbol(n);
    const vb::Symbol& b = test.symbol(n);
    ASSERT_EQ(a.size, b.size) << n;
    ++compared;
  }
  EXPECT_GE(compared, 5);
}

// Binding (STB_LOCAL, STB_GLOBAL, ...) of every defined function of the image's
// symbol table, by name.
std::map<std::string, int> FunctionBindings(const std::string& path) {
  // Each early return hands back this empty map, which the caller has to treat as a failed read.
  std::map<std::string, int> bindings;
  // libelf requires this version handshake before elf_begin().
  if (elf_version(EV_CURRENT) == EV_NONE) return bindings;
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return bindings;
  Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
  // A null scn asks elf_nextscn() for the first section. If elf_begin() failed, the loop body is
  // skipped and control falls through to the clean-up.
  for (Elf_Scn* scn = nullptr; elf != nullptr && (scn = elf_nextscn(elf, scn)) != nullptr;) {
    GElf_Shdr sh;
    // The zero entry size is excluded because the loop below divides by it.
    if (gelf_getshdr(scn, &sh) == nullptr || sh.sh_type != SHT_SYMTAB || sh.sh_entsize == 0) continue;
    Elf_Data* data = elf_getdata(scn, nullptr);
    for (size_t k = 0; data != nullptr && k < sh.sh_size / sh.sh_entsize; ++k) {
      GElf_Sym sym;
      if (gelf_getsym(data, static_cast<int>(k), &sym) == nullptr) continue;
      // An undefined symbol is a reference, not a definition, so its binding would say nothing
      // about a function in the image.
      if (GELF_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_shndx == SHN_UNDEF) continue;
      // For a symbol table, sh_link is the index of its string table. A repeated name keeps the
      // last binding; ELF puts local symbols before the others in a table, so a global function
      // hides a local one of the same name and the STB_LOCAL check then fails.
      if (const char* name = elf_strptr(elf, sh.sh_link, sym.st_name)) bindings[name] = GELF_ST_BIND(sym.st_info);
    }
  }
  // The ELF handle goes before the descriptor it reads from.
  if (elf != nullptr) elf_end(elf);
  close(fd);
  return bindings;
}

// Functions private to their module have internal linkage: local symbols of the
// image, which the board still finds by name, and no global symbol of that name.
TEST(LibraryFunctions, ModulePrivateFunctionsAreLocalSymbolsFoundByName) {
  const auto bindings = FunctionBindings(TOUCHKEY_IMAGE);
  ASSERT_FALSE(bindings.empty()) << "no symbol table read from " << TOUCHKEY_IMAGE;
  vb::Board board(TOUCHKEY_IMAGE);
  for (const char* name : {"LED_Init", "KEY_Scan", "SetSysClock"}) {
    // at() throws on an unknown name, so presence is asserted first.
    ASSERT_TRUE(bindings.count(name)) << name << " is not a function of the image";
    EXPECT_EQ(bindings.at(name), STB_LOCAL) << name << " has external linkage";
    ASSERT_TRUE(board.has_symbol(name)) << name;
    EXPECT_TRUE(board.symbol(name).function) << name;
  }
  // The interface keeps its external linkage.
  for (const char* name : {"main", "TSC_Init", "TSC_Start", "TSC_DataProcessing", "SystemInit", "GPIO_Init"}) {
    ASSERT_TRUE(bindings.count(name)) << name;
    EXPECT_EQ(bindings.at(name), STB_GLOBAL) << name;
  }
}

}  // namespace

/*
 * Reads whole files into strings and writes outputs through a temporary that takes the
 * destination's name only on commit. The order is construct, write to out(), commit, as write_file
 * does. An exception before the commit unwinds through the destructor, which deletes the temporary
 * and leaves an older file at the destination as it was.
 */
#include "files.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "vboard/error.h"

namespace tk {

std::string read_text(const std::string& path, const std::string& what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw vb::Error(fmt::format("{}: cannot open the {} file", path, what));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw vb::Error(fmt::format("{}: cannot read the {} file", path, what));
  return text.str();
}

OutputFile::OutputFile(std::string path, std::string what)
    : path_(std::move(path)), what_(std::move(what)), temp_(fmt::format("{}.tmp{}", path_, ::getpid())) {
  out_.open(temp_, std::ios::binary | std::ios::trunc);
  if (!out_) throw vb::Error(fmt::format("{}: cannot write the {}", path_, what_));
}

OutputFile::~OutputFile() {
  if (committed_) return;
  out_.close();
  std::remove(temp_.c_str());
}

void OutputFile::commit() {
  out_.flush();
  // A failed stream stays failed, so this one test also catches a write that went wrong earlier in
  // the body, before the rename can replace the old file.
  const bool ok = static_cast<bool>(out_);
  out_.close();
  if (!ok || std::rename(temp_.c_str(), path_.c_str()) != 0) {
    std::remove(temp_.c_str());
    throw vb::Error(fmt::format("{}: cannot write the {}", path_, what_));
  }
  committed_ = true;
}

void print_written(const std::vector<std::pair<std::string, std::string>>& files) {
  for (const auto& [path, what] : files) std::printf("wrote %s (%s)\n", path.c_str(), what.c_str());
  std::fflush(stdout);
}

void write_file(const std::string& path, const std::string& what, const std::function<void(std::ostream&)>& body) {
  OutputFile f(path, what);
  body(f.out());
  f.commit();
}

}  // namespace tk

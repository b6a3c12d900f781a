// Files the tool reads and writes. Every output is written to a temporary file
// beside its destination and renamed into place once complete, so a run that
// fails leaves no partial file behind.
#pragma once

#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace tk {

// The whole file; vb::Error "PATH: cannot open the WHAT file" when unreadable.
std::string read_text(const std::string& path, const std::string& what);

class OutputFile {
 public:
  // Opens a temporary file beside `path`; vb::Error when it cannot.
  OutputFile(std::string path, std::string what);
  ~OutputFile();  // removes the temporary file unless committed
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  std::ostream& out() { return out_; }
  const std::string& path() const { return path_; }
  const std::string& what() const { return what_; }
  // Flushes, checks and renames the file into place; vb::Error on failure.
  void commit();

 private:
  std::string path_;
  std::string what_;
  std::string temp_;
  std::ofstream out_;
  bool committed_ = false;
};

// "wrote PATH (WHAT)", a line per file, on stdout: the last lines of a run.
void print_written(const std::vector<std::pair<std::string, std::string>>& files);

// Writes a whole file through an OutputFile.
void write_file(const std::string& path, const std::string& what, const std::function<void(std::ostream&)>& body);

}  // namespace tk

// A file that a reader requires does not exist; it keeps the full path that was looked at,
// so that the operator can see where the program expected it.
#pragma once

#include <string>

#include "host/Exception.h"

namespace VantorServer {

class FileNotFoundException : public Exception {
 public:
  FileNotFoundException(const std::string& message, const std::string& fileName)
      : Exception(message), fileName_(fileName) {}

  const std::string& FileName() const { return fileName_; }

 private:
  std::string fileName_;
};

}  // namespace VantorServer

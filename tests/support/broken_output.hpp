#pragma once
// An output that refuses every write, as a closed pipe or a full disk does.
#include <ios>
#include <streambuf>

namespace kuvo::test {

class BrokenBuffer : public std::streambuf {
 protected:
  int_type overflow(int_type) override { return traits_type::eof(); }
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

}  // namespace kuvo::test

// The stand-in object tool: kel-objdump extract|metadata <target> <compiled kernel>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "ryn_sdk/kelc.hpp"

// objdump_main fills out with the bytes meant for stdout; they are written only on success, and a
// short write or failed flush turns the result into status 1 with a message.
int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  std::vector<std::uint8_t> out;
  std::string error_text;
  int status = ryn_sdk::objdump_main(args, out, error_text);
  if (status == 0 && (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0)) {
    error_text = "kel-objdump: error: cannot write standard output\n";
    status = 1;
  }
  std::fputs(error_text.c_str(), stderr);
  return status;
}

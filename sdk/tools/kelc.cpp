// The stand-in kernel compiler: kelc --target ryn21 [-O<level>] [-D<NAME>[=<VALUE>]]... <source> -o <output>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "ryn_sdk/kelc.hpp"

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  std::string error_text;
  const int status = ryn_sdk::kelc_main(args, error_text);
  std::fputs(error_text.c_str(), stderr);
  return status;
}

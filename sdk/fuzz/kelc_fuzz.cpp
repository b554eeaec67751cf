// kelc's input: source text, with two defines the text may use.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ryn_sdk/kelc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ryn_sdk::KelcOptions options;
  options.target = "ryn21";
  options.source = "fuzz.kel";
  options.defines = {{"ROWS", "45"}, {"NAME", "text"}, {"GEMM_INNER_BLOCK_DIMENSION", "64"},
                     {"GEMM_SMALL_ROWS", "44"}, {"GEMM_LARGE_ROWS", "45"}};
  auto object = ryn_sdk::compile_object(text, options);
  if (object) {
    // Whatever the assembler accepts, the writer must produce a readable object.
    ryn_sdk::KernelContainer container{"ryn21", "fuzz.kel", "2", {}, *object};
    if (!ryn_sdk::object_metadata(container)) __builtin_trap();
  }
  return 0;
}

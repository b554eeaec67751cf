#pragma once
// A zstd frame as the zstd tool writes it when it reads a pipe: the content is fed in
// pieces, so the encoder never learns its size; the frame declares none and keeps the
// window of its level (2 MiB at level 3) or `window_log`, however small the content.

#include <zstd.h>

#include <cstdint>
#include <span>
#include <vector>

namespace ryn_package::testing {

// Empty when the encoder fails.
inline std::vector<std::uint8_t> streamed_frame(std::span<const std::uint8_t> content, int window_log = 0) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, window_log);
  std::vector<std::uint8_t> frame(ZSTD_compressBound(content.size()) + 64);
  ZSTD_outBuffer out{frame.data(), frame.size(), 0};
  ZSTD_inBuffer in{content.data(), content.size(), 0};
  ZSTD_inBuffer none{nullptr, 0, 0};
  const bool written = !ZSTD_isError(ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_continue)) &&
                       ZSTD_compressStream2(cctx, &out, &none, ZSTD_e_end) == 0;
  ZSTD_freeCCtx(cctx);
  frame.resize(written ? out.pos : 0);
  return frame;
}

}  // namespace ryn_package::testing

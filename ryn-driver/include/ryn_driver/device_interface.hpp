#pragma once
// What the driver and a device agree on: control request numbers and their argument
// records, the configuration register map, the loader's frame and transport formats,
// and the tile debug registers and instructions. Shared by the driver and by the
// simulated device, so both read one definition.

#include <cstddef>
#include <cstdint>

namespace ryn_driver {

// Control requests of the kernel driver.
namespace request {
inline constexpr std::uint64_t attach = 0xC008ED0A;
inline constexpr std::uint64_t set_id = 0xC008ED0E;
inline constexpr std::uint64_t attach_buffer = 0xC008ED0B;
inline constexpr std::uint64_t detach_buffer = 0xC008ED0C;
inline constexpr std::uint64_t detach_all_buffers = 0xED12;
inline constexpr std::uint64_t mailbox = 0xC008ED1F;
inline constexpr std::uint64_t stop_monitoring = 0xED22;
inline constexpr std::uint64_t start_monitoring = 0xED23;
inline constexpr std::uint64_t accumulate_errors = 0xED24;
inline constexpr std::uint64_t notify_reset = 0x4004ED2D;
inline constexpr std::uint64_t set_secondary_id = 0x4008ED2F;
}  // namespace request

// Argument records, passed by address; their layout is the kernel driver's.
struct AttachBufferData {
  std::uint32_t index = 0;
  std::uint32_t size = 0;
  std::uint64_t address = 0;
};
static_assert(sizeof(AttachBufferData) == 16 && offsetof(AttachBufferData, address) == 8);

struct MailboxMessage {
  std::uint32_t words[5] = {0, 0, 0, 0, 0};
  bool operator==(const MailboxMessage&) const = default;
};
static_assert(sizeof(MailboxMessage) == 20);

struct MailboxArgument {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
};
static_assert(sizeof(MailboxArgument) == 16 && offsetof(MailboxArgument, received) == 8);

// The ZEL reset request's first word; a reply must repeat its upper 16 bits.
inline constexpr std::uint32_t zel_reset_request = 0x4078020E;

// Device node open flags (read-write, close-on-exec) and the configuration window.
inline constexpr int device_open_flags = 0x80002;
inline constexpr std::uint32_t config_window_size = 0x80000;
inline constexpr int config_window_protection = 3;  // read and write
inline constexpr int config_window_flags = 1;       // shared

// Configuration registers (byte offsets in the window).
namespace reg {
inline constexpr std::uint32_t ccsr = 0x2000;
inline constexpr std::uint32_t autoloader_control = 0x2068;
inline constexpr std::uint32_t autoloader_descriptor = 0x206C;
inline constexpr std::uint32_t autoloader_data = 0x2070;
inline constexpr std::uint32_t gs1 = 0x302C;
inline constexpr std::uint32_t gs2 = 0x3030;
inline constexpr std::uint32_t host_exchange_setup = 0x3044;
inline constexpr std::uint32_t tile_debug_base = 0x30000;
inline constexpr std::uint32_t last_offset = 0x7FFFC;

inline constexpr std::uint32_t autoloader_busy = 0x100;
inline constexpr std::uint32_t ccsr_load_bits = 0x402;
inline constexpr std::uint32_t host_exchange_setup_value = 0x800;
}  // namespace reg

// Exchange-buffer controls: parked while tiles load, operational otherwise.
namespace xb {
inline constexpr std::uint32_t count = 16;
constexpr std::uint32_t address(std::uint32_t instance) {
  return instance < 8 ? 0x5404 + 0x400 * instance : 0x19804 + 0x400 * instance;
}
constexpr std::uint32_t control(std::uint32_t request_id) {
  std::uint32_t v = request_id & 0x3F;
  return 2 | v << 3 | v << 9 | v << 15 | v << 21;
}
inline constexpr std::uint32_t parked = control(63);
}  // namespace xb

// Secondary bootloader, tile frames and the transport buffer of the loader.
namespace loading {
inline constexpr std::uint32_t bootloader_address = 0x4C000;
inline constexpr std::uint32_t bootloader_limit = 4096;
inline constexpr std::uint32_t secondary_loader_address = 0x4C010;
inline constexpr std::uint32_t minimum_image = 16692;
inline constexpr std::uint32_t frame_size = 1024;
inline constexpr std::uint32_t frame_payload = 992;
inline constexpr std::uint32_t frame_header = 16;
inline constexpr std::uint32_t frame_tail = 1008;  // 0xFF from here to the frame's end
inline constexpr std::uint32_t last_frame_flag = 0x08000000;
inline constexpr std::uint32_t batch_tiles = 64;
inline constexpr std::uint32_t max_tiles = 2048;
inline constexpr std::uint32_t descriptor_area = 0x1000;
inline constexpr std::uint64_t transport_size = 0x2842000;
inline constexpr std::uint32_t transport_index = 0;
inline constexpr std::uint32_t first_descriptor_zone = 0x2000000;
inline constexpr std::uint32_t first_command_bits = 0x100100;
inline constexpr std::uint32_t second_descriptor_bits = 0x209C000;
}  // namespace loading

// Tile debug registers: 16 words per physical tile.
namespace tdr {
inline constexpr std::uint32_t run_states = 0;
inline constexpr std::uint32_t break_mask = 1;
inline constexpr std::uint32_t instruction = 3;
inline constexpr std::uint32_t context = 4;
inline constexpr std::uint32_t resume = 6;
inline constexpr std::uint32_t data = 7;
inline constexpr std::uint32_t status = 8;
inline constexpr std::uint32_t control = 9;
inline constexpr std::uint32_t registers = 16;

inline constexpr std::uint32_t status_busy = 0x8;
inline constexpr std::uint32_t status_error = 0x7;
inline constexpr std::uint32_t control_value = 6;

// Debug instructions: read a context register (0 program counter, 1 status) into the
// debug scratch, move the data register into it, load the word it addresses, and move
// it back out to the data register.
inline constexpr std::uint32_t get_program_counter = 0x41000000;
inline constexpr std::uint32_t get_status = 0x41000001;
inline constexpr std::uint32_t take_data = 0x41010070;
inline constexpr std::uint32_t load_word = 0x01F01000;
inline constexpr std::uint32_t put_data = 0x43008070;

constexpr std::uint32_t offset(std::uint32_t tile, std::uint32_t r) {
  return reg::tile_debug_base + 64 * tile + 4 * r;
}
}  // namespace tdr

// Tile contexts: the supervisor 0 and workers 1 to 6.
inline constexpr std::uint32_t tile_contexts = 7;
inline constexpr std::uint32_t tile_memory_start = 0x4C000;
inline constexpr std::uint32_t tile_memory_end = 0xE8000;

}  // namespace ryn_driver

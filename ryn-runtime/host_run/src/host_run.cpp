// The host run: device preparation, loading, the host exchange session with its calls,
// the completion handshake, and the inspector.

#include "ryn_runtime/host_run.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <new>
#include <stdexcept>

#include <fmt/format.h>

#include "device_reads.hpp"
#include "log_target.hpp"
#include "ryn_driver/host.hpp"
#include "ryn_driver/loader.hpp"
#include "ryn_package/slices.hpp"
#include "ryn_runtime/run_completion.hpp"
#include "ryn_support/try.hpp"
#include "ryn_support/checked.hpp"
#include "ryn_support/log.hpp"

namespace ryn_runtime {

namespace {

using ryn_support::log::Level;
using Bytes = std::span<const std::uint8_t>;

Error message(std::string text) { return Error::message(std::move(text)); }

// Linear search that returns the first call whose name matches, so with duplicate names the
// earlier one wins; nullptr when none matches, which callers turn into their own error or, for the
// optional initialize call, into skipping it.
const ryn_package::HostCall* find_call(const ryn_package::HostExchange& exchange, std::string_view name) {
  auto found = std::find_if(exchange.calls.begin(), exchange.calls.end(),
                            [&](const ryn_package::HostCall& call) { return call.name == name; });
  return found == exchange.calls.end() ? nullptr : &*found;
}

// The package's extent is the largest slice end, holes counted: slices (8, 4) and (0, 6) give 12.
// An end past 64 bits becomes an error that names the call, e.g. "host call graph slice range
// overflow".
std::expected<std::uint64_t, Error> slices_extent(const ryn_package::HostCall& call,
                                                  const std::vector<ryn_package::HostSlice>& slices) {
  auto extent = ryn_package::slices_extent(slices);
  if (!extent) return std::unexpected(message(fmt::format("host call {} slice range overflow", call.name)));
  return *extent;
}

// Byte layout of the host input: per_invocation bytes for each graph invocation, laid one after
// another, then the resident weight bytes starting at batched.
struct InputLayout {
  std::uint64_t per_invocation;
  std::uint64_t batched;  // where the resident bytes begin
};

// The input must hold exactly invocations × per-invocation bytes plus the resident bytes; shorter
// and longer are both refused. Example: 2 invocations of 24 bytes with 8 resident expect 56, so 55
// fails with a message that lists all four numbers.
std::expected<InputLayout, Error> input_layout(const ryn_package::Application& app, const ryn_package::HostCall& graph,
                                               Bytes input) {
  RYN_TRY_LET(per_invocation, bindings_size(app.inputs));
  RYN_TRY_LET(resident, bindings_size(app.weights));
  // Both the product and the sum are checked, so a package with huge counts yields an error
  // instead of a wrapped size.
  auto batched = ryn_support::checked_mul<std::uint64_t>(per_invocation, graph.invocations);
  if (!batched) return std::unexpected(message("batched host input size overflow"));
  auto expected = ryn_support::checked_add(*batched, resident);
  if (!expected) return std::unexpected(message("host input size overflow"));
  if (input.size() != *expected) {
    return std::unexpected(
        message(fmt::format("application expects {} input bytes ({} invocations of {} bytes, {} resident), got {}",
                            *expected, graph.invocations, per_invocation, resident, input.size())));
  }
  // Only batched is returned; the resident part is whatever follows it, and its length was already
  // checked against the total above.
  return InputLayout{per_invocation, *batched};
}

// Room for every invocation's outputs. A package can claim more than 64 bits or more
// than the process can hold; that is an error, not an abort.
std::expected<std::vector<std::uint8_t>, Error> output_storage(std::uint64_t extent, std::uint32_t invocations) {
  // Example: 2^20 pages of 4096 bytes times 2^31 invocations is 2^63 bytes, which fits in 64 bits
  // but fails in reserve; 2^20 + 1 pages times 0xFFFFFFFF invocations fails here.
  auto total = ryn_support::checked_mul<std::uint64_t>(extent, invocations);
  if (!total) return std::unexpected(message("host output size overflow"));
  // Only capacity is reserved; the vector stays empty and the caller appends each invocation's
  // bytes, so the appends do not reallocate and a size the process cannot hold fails before any
  // graph call.
  std::vector<std::uint8_t> output;
  try {
    output.reserve(*total);
  } catch (const std::bad_alloc&) {
    return std::unexpected(message(fmt::format("host output of {} bytes cannot be allocated", *total)));
  } catch (const std::length_error&) {
    return std::unexpected(message(fmt::format("host output of {} bytes cannot be allocated", *total)));
  }
  return output;
}

// Signals are blocked only while the device is driven: the thread's mask of before the
// run comes back when the run ends, on every path. A signal that arrived meanwhile is
// then delivered, or stays pending for a caller that blocks it itself.
class SignalMaskRestore {
 public:
  // Blocking with a null set changes nothing and only stores the current mask; the actual blocking
  // is done afterwards by the driver call in run_host_impl.
  SignalMaskRestore() { pthread_sigmask(SIG_BLOCK, nullptr, &previous_); }
  // Runs on every exit from the scope that owns it, error returns included, so the caller's mask
  // comes back however the run ends.
  ~SignalMaskRestore() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  SignalMaskRestore(const SignalMaskRestore&) = delete;
  SignalMaskRestore& operator=(const SignalMaskRestore&) = delete;

 private:
  sigset_t previous_;
};

// Everything the host exchange session does; the session is released on return,
// before the caller hands the device to the inspector or closes it.
std::expected<std::vector<std::uint8_t>, Error> stream_host_calls(const ryn_driver::Device& device,
                                                                  const ryn_package::Application& app, Bytes input,
                                                                  const HostRunOptions& options) {
  // The session is a local, so every return below, error or success, releases it before the device
  // is used again by the caller.
  RYN_TRY_LET(session, ryn_driver::HostSession::create(device, app.host_exchange));
  // Jitter is set only when the options carry it, and it is logged with its seed and its delay in
  // whole microseconds before start, so it covers every acknowledgement of the session.
  if (options.write_jitter) {
    const HostWriteJitter& jitter = *options.write_jitter;
    RYN_EVENT(Level::Info, kLogTarget, "enabling host acknowledgement jitter", {"seed", jitter.seed},
              {"max_delay_us", std::chrono::duration_cast<std::chrono::microseconds>(jitter.max_delay).count()});
    session.set_write_jitter(jitter.seed, jitter.max_delay);
  }
  // The start-up rendezvous is the first acknowledgement; its failure is reported together with
  // the device state text so the tiles' situation is visible in the error.
  if (auto started = session.start(); !started) {
    return std::unexpected(message(fmt::format("generated host startup rendezvous: {}; {}",
                                               started.error().display(), detail::device_state_text(device, app))));
  }

  // The package checks here come after the rendezvous, so a package without a graph call or with a
  // wrong input size fails with one acknowledgement already seen by the device.
  const ryn_package::HostCall* graph = find_call(app.host_exchange, graph_call_name);
  if (graph == nullptr) return std::unexpected(message("application has no generated graph call"));
  RYN_TRY_LET(output_extent, call_output_extent(*graph));
  RYN_TRY_LET(layout, input_layout(app, *graph, input));
  // Every invocation reads its own slice of the first part; the resident bytes are sent at most
  // once, to the initialize call.
  const Bytes invocation_inputs = input.first(layout.batched);
  const Bytes resident = input.subspan(layout.batched);

  // The initialize call is optional and runs before any graph invocation; its input is the prefix
  // of the resident bytes that its slices cover.
  if (const ryn_package::HostCall* initialize = find_call(app.host_exchange, initialize_call_name)) {
    RYN_TRY_LET(prefix, call_input(*initialize, resident));
    auto call = session.invoke_streaming_deferred(initialize->name, prefix);
    if (!call) return std::unexpected(generated_call_error(device, app, *initialize, call.error()));
    // Its outputs are read as the protocol wants and dropped.
    RYN_TRY(session.collect(*call));
  }

  // Allocated after initialize has run and before the first graph invocation, so an output too
  // large to hold stops the run before any graph call is made.
  RYN_TRY_LET(output, output_storage(output_extent, graph->invocations));
  for (std::uint32_t i = 0; i < graph->invocations; ++i) {
    // i is widened to 64 bits by the multiplication with per_invocation, and the range lies inside
    // batched because input_layout fixed its length. Example: 24 bytes per invocation gives bytes
    // 24..47 for i = 1.
    RYN_TRY_LET(prefix,
                call_input(*graph, invocation_inputs.subspan(i * layout.per_invocation, layout.per_invocation)));
    auto call = session.invoke_streaming_deferred(graph->name, prefix);
    if (!call) return std::unexpected(generated_call_error(device, app, *graph, call.error()));
    // The handshake runs between invoking and collecting the last call, so outputs written only at
    // completion are in the collected bytes; earlier invocations are collected without it.
    if (i + 1 == graph->invocations) {
      // The tiles must have reached completion before the last outputs are taken.
      RYN_TRY(finish_host_graph(device, app));
      RYN_TRY(verify_runtime_completion(device, app));
    }
    RYN_TRY_LET(collected, session.collect(*call));
    // Each invocation adds at most output_extent bytes; a shorter collection adds fewer, so the
    // result can be shorter than extent × invocations but never longer.
    const std::size_t taken = std::min<std::uint64_t>(output_extent, collected.size());
    output.insert(output.end(), collected.begin(), collected.begin() + static_cast<std::ptrdiff_t>(taken));
  }

  // Both summaries are logged at Debug level only after every invocation has been collected, while
  // the session still exists.
  RYN_EVENT(Level::Debug, kLogTarget, "host exchange supervisor states",
            {"states", supervisor_state_summary(device, app)});
  RYN_EVENT(Level::Debug, kLogTarget, "host exchange device sources", {"sources", host_source_summary(device, app)});
  return output;
}

}  // namespace

// Sums each binding's largest slice end. Example: bindings with slices (0, 16), (64, 8) and (4, 4)
// give 72 + 8 = 80. An empty set gives 0. A slice end past 64 bits and a sum past 64 bits fail
// with different messages.
std::expected<std::uint64_t, Error> bindings_size(std::span<const ryn_package::Binding> bindings) {
  std::uint64_t total = 0;
  for (const auto& binding : bindings) {
    auto size = ryn_package::slices_extent(binding.slices);
    if (!size) return std::unexpected(message("host binding size overflow"));
    auto sum = ryn_support::checked_add(total, *size);
    if (!sum) return std::unexpected(message("binding set size overflow"));
    total = *sum;
  }
  return total;
}

std::expected<std::uint64_t, Error> call_input_extent(const ryn_package::HostCall& call) {
  return slices_extent(call, call.inputs);
}

std::expected<std::uint64_t, Error> call_output_extent(const ryn_package::HostCall& call) {
  return slices_extent(call, call.outputs);
}

// Returns the first extent bytes of the input; a longer input is accepted and cut, a shorter one
// is refused. Example: extent 12 with 16 input bytes gives bytes 0..11, with 11 bytes an error.
std::expected<std::span<const std::uint8_t>, Error> call_input(const ryn_package::HostCall& call, Bytes input) {
  RYN_TRY_LET(extent, call_input_extent(call));
  if (input.size() < extent) return std::unexpected(message("host input is shorter than generated call range"));
  return input.first(extent);
}

// The call's name, the driver error's text and the device state text are joined into one message
// error, so the driver error's type is not kept.
Error generated_call_error(const ryn_driver::Device& device, const ryn_package::Application& app,
                           const ryn_package::HostCall& call, const ryn_driver::DriverError& error) {
  return message(fmt::format("generated host call {}: {}; {}", call.name, error.display(),
                             detail::device_state_text(device, app)));
}

// The order is fixed: the package is checked, then signals are blocked, the device opened,
// initialised and given the configuration image, the application loaded, the package's own
// configuration written, the host calls streamed, and only then the inspector run.
std::expected<std::vector<std::uint8_t>, Error> run_host_impl(const ryn_package::Application& app, Bytes bootloader,
                                                              Bytes configuration, std::string_view device_path,
                                                              Bytes input, const HostRunOptions& options,
                                                              const HostInspector& inspector) {
  // Checked before the device is opened, so a package without calls leaves the device untouched.
  if (app.host_exchange.calls.empty()) return std::unexpected(message("application has no generated host graph call"));
  // Declared before the device, so the mask returns only after the device has closed.
  SignalMaskRestore restore;
  // Blocking comes after the restorer has stored the previous mask, so that stored mask is the one
  // from before the run.
  RYN_TRY(ryn_driver::block_device_interrupt_signals());
  RYN_TRY_LET(device, ryn_driver::Device::open(device_path));
  RYN_TRY(device.initialize());
  RYN_TRY(device.replay_configuration(configuration));
  {
    // The loader lives only while loading.
    RYN_TRY_LET(loader, ryn_driver::Loader::create(device, bootloader));
    // The loader takes the application together with the exchange's startup mark and is destroyed
    // at the end of this block, before any host call.
    RYN_TRY(loader.load(app, app.host_exchange.startup_mark));
  }
  // Written in the package's order after loading and before the session, so the tiles see them
  // before the start-up rendezvous.
  for (const ryn_package::DeviceConfigWrite& write : app.device_config_writes) {
    RYN_TRY(device.write_config(write.offset, write.value));
  }
  RYN_TRY_LET(output, stream_host_calls(device, app, input, options));
  // The session is gone; the device closes after the inspector, whatever it returns.
  if (inspector) RYN_TRY(inspector(device, output));
  return output;
}

// Public entry point; it forwards every argument unchanged to run_host_impl.
std::expected<std::vector<std::uint8_t>, Error> run_host_with_inspector(const ryn_package::Application& app,
                                                                        Bytes bootloader, Bytes configuration,
                                                                        std::string_view device_path, Bytes input,
                                                                        const HostRunOptions& options,
                                                                        const HostInspector& inspector) {
  return run_host_impl(app, bootloader, configuration, device_path, input, options, inspector);
}

}  // namespace ryn_runtime

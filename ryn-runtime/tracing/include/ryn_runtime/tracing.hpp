#pragma once
// The program's log output: structured events on standard output (ERROR events, such as
// the simulated device's tile exceptions, on standard error beside the message a failing
// run ends with), filtered by RYN_LOG and written as text lines or, with
// RYN_LOG_FORMAT=json, as one JSON object per line.

namespace ryn_runtime {

// Installs the process-wide log output. The filter comes from RYN_LOG in the logging
// facility's directive syntax, "info" when unset or invalid; the format is JSON only
// when RYN_LOG_FORMAT is exactly "json". Events are written without their target.
void init_tracing();

}  // namespace ryn_runtime

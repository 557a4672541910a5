#pragma once
// The end of every print job, wherever it was started (the command line or a
// Print dialog): the rendered bytes go to the opened printer, which is released
// before the outcome is known to the caller.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "print/printer.hpp"

namespace kelvanto {

// Sends all of `bytes` with write_all, then flush only when that succeeded, and
// releases the printer (closes the device or port) on every path before it
// returns. A failed write or flush is PrintError's Write case holding the
// transfer error's display text; some bytes may have reached the printer.
std::expected<void, PrintError> send_print_job(std::unique_ptr<PrinterTransport> printer,
                                               std::span<const std::uint8_t> bytes);

}  // namespace kelvanto

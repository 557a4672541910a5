#include "print/job.hpp"

namespace kelvanto {

std::expected<void, PrintError> send_print_job(std::unique_ptr<PrinterTransport> printer,
                                               std::span<const std::uint8_t> bytes) {
    auto sent = printer->write_all(bytes);
    if (sent) sent = printer->flush();
    printer.reset();  // released before anyone hears of the outcome
    if (!sent) return std::unexpected(print_error::Write{std::move(sent.error().message)});
    return {};
}

}  // namespace kelvanto

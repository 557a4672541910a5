#pragma once
// The Print dialog that both windows share: the template's parameters and the
// values typed for them, the printers found by a background discovery, the chosen
// printer or a typed port, one red status line, and the print action. State and
// drawing are apart: everything but `ui` runs without a window.
//
// All of it runs on the main thread; only a discovery runs on a worker thread of
// its own, which owns nothing of the dialog but the sending end of its channel.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.hpp"
#include "print/printer.hpp"
#include "template/document.hpp"
#include "template/params.hpp"
#include "ui/widgets.hpp"

namespace kelvanto {

// The one message of a discovery channel: what discover_printers returned.
using DiscoveryResult = std::expected<std::vector<PrinterEntry>, PrintError>;

// The discovery a worker runs; discover_printers unless a test gives another.
using DiscoveryFunction = std::function<DiscoveryResult()>;

// Runs `discover` once on the calling thread and sends its result; a receiver
// that is gone (a newer discovery, or a released dialog) drops it silently.
void printer_discovery_worker(Sender<DiscoveryResult> sender, const DiscoveryFunction& discover);

struct PrintDialog {
    // The parameters of the template of the last successful open, sorted by name.
    std::vector<TemplateParameter> params;
    // The live values edited in the dialog; checkbox values are boolean words.
    ParamValues values;
    // The values of the last print attempt that passed the parameter checks (or of
    // the designer's Print window when it was closed): seed the next open, and are
    // what rendering receives.
    ParamValues committed_values;
    // The last successful discovery's printers; replaced only by a later one.
    std::vector<PrinterEntry> printers;
    // The chosen printer; never cleared, may point past the end of a shorter list.
    std::optional<std::size_t> selected;
    bool manual = false;        // print to the typed port or queue
    std::string manual_target;  // the text after "Port / queue:"
    // The choice is the printer the settings remember: a finished discovery found
    // its key, or restored its typed port. False when the first printer was taken
    // for want of it, and after any choice the user makes here.
    bool choice_remembered = false;
    std::optional<std::string> status;  // the last error, shown in red
    bool searching = false;             // a discovery runs and its result is not in yet
    std::optional<Receiver<DiscoveryResult>> receiver;  // the newest discovery's
    // The discovery that workers run and that a typed port is matched against when
    // printing; discover_printers when empty.
    DiscoveryFunction discover;

    // Prepares the dialog for a template: clears the status, parses the text (its
    // error as "line {}, column {}: {}", nothing else changed), collects the
    // parameters, rebuilds `values` from `committed_values` (a checkbox keeps a
    // committed boolean word as written, else "false"; a text parameter keeps its
    // committed text, else ""), and starts a discovery.
    std::expected<void, std::string> open(std::string_view template_text);

    // Once per frame: takes in a finished discovery without waiting (asking for
    // another frame while it runs), shows a failed one as the status, and reselects
    // the remembered printer (a "manual:" key turns manual entry on with its text;
    // a found key selects its printer and turns manual entry off; both set
    // `choice_remembered`; else the first printer when none is selected).
    void poll(UiContext& ui);

    // Starts a discovery on a detached worker thread (2 MiB stack): searching on,
    // status cleared, the older receiver dropped so its result never arrives. A
    // thread that cannot start ends the search as a closed channel would.
    void start_discovery();

    // Draws the dialog into the current region, top to bottom: "Parameters" with
    // one row per parameter (a labelled field, or a check box storing "true" or
    // "false" when clicked) in a scroll area at most 140 points high; "Printer"
    // with Refresh (disabled while searching), Print and, while searching, a
    // spinner; manual entry with its field and examples, else the printer list
    // (220 points) or what the search found; the status in red. True in the
    // frame in which "Print" was pressed; it never prints by itself.
    bool ui(Ui& area);

    // The print action: checks the template and the values (status texts
    // "Template has parse errors", "Missing value for parameter {}", "Invalid boolean
    // for {}: use true/false"), commits the values, renders (the RenderError's text),
    // opens the typed port or the selected printer ("Select a printer or enter a
    // port/queue name", "Select a printer", or the PrintError's debug form), sends
    // the job (Write("...") on failure), and remembers the printer's key in the
    // settings file when it changed (a failure to store it is ignored). Relative
    // image paths resolve against the folder of `document_path`. True only when the
    // bytes were written and flushed.
    bool print(std::string_view template_text, const PosMetadata& metadata,
               const std::optional<std::filesystem::path>& document_path);

private:
    void restore_remembered_printer();
    void remember_printer(const std::string& key);
};

}  // namespace kelvanto

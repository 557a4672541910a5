/*
 * Holds the whole Help reference as one Markdown raw-string literal and exposes two views into it:
 * the full text for the Help tab and its last level-1 section for the command-line help. The
 * section boundary is found at compile time by searching for the command-line heading. Two
 * static_asserts stop the build when that heading is missing or another level-1 heading follows
 * it. No text is copied: both views point into the literal's static storage, so they stay valid
 * for the whole run. The md delimiter lets the text hold quotes, backslashes and parentheses as
 * written; only the sequence )md" closes it.
 */
#include "template/help_text.hpp"

#include <cstddef>

namespace kelvanto {

namespace {

// One text in one place: the command-line section is the tail of the Help text,
// so the two can never drift apart. Both views are constant-initialised, so they
// are ready before any other file's static initialisation reads them.
constexpr char HELP_SOURCE[] = R"md(# kelvanto Help

A built-in reference for the template editor and the receipt markup language.

---

## Application tabs

| Tab | What it shows |
| --- | --- |
| Design | The template editor and the live receipt preview, side by side |
| Help | This reference |
| Settings | The default page width for new documents |

The tabs sit at the bottom of the window.

## Toolbar

- New: an empty template with the default page width saved in the Settings tab.
- Open: load a `.pos` file.
- Save / Save As: write the `.pos` file, with the document's metadata and the template (its body). Save asks for a file name the first time.
- Insert: put a ready-made line at the cursor: an image, barcodes, QR codes, date and time, parameters, `@feed` and `@cut`.
- Print: enter the parameter values, pick a printer and send the receipt to it as ESC/POS bytes.
- Page width (mm): the paper width of this document (see Page settings).

Shortcuts (Ctrl on Linux, Cmd on macOS): Ctrl+N new, Ctrl+O open, Ctrl+S save, Ctrl+Z undo, Ctrl+Shift+Z or Ctrl+Shift+Y redo. Undo covers the template text; the title bar shows a `*` while there are unsaved changes.

While the Print dialog is open, the rest of the window is disabled, editor completion included, so that the parameter fields keep the keyboard focus.

Print-only mode (`kelvanto --print FILE.pos`, or opening a `kelvanto://` link) shows the live preview on the left and the parameters and printer controls on the right. The preview follows the parameter values as they are typed.

## Editor assistance

- Typing `@` at the start of a line offers completion of the directive names `feed`, `cut`, `image`, `barcode`, `qr`, `date` and `time`: the rest of the name shows dimmed after the cursor, and Tab completes it (`@ba` becomes `@barcode`).
- Insert, then Barcode or QR code, offers native and raster variants of each code before a line is inserted. Parameters offers the parameters the template already uses, together with common names.

## Page settings

- Page width in millimetres, to match the paper roll (for example 53, 58 or 80; the field takes 40 to 120). Paper up to 58 mm prints 32 characters per line; wider paper prints 48. A document's `chars_per_line` setting in the `.pos` file overrides both.
- Zoom of the preview: 100% is calibrated to show a typical receipt at its usual width on screen.

The preview draws the paper and its text with the same calibrated scale; its text is sized to match the printer's Font A, and blank lines and `@feed` take the printed line spacing. A level-1 heading (`#`) is double width and double height, as on the printer; `##` is bold only. Parameters without a value show sample values in the preview (for example `99.99` for names containing Total, Amount or Price, and `Sample Store` for names containing Name or Store).

When the document does not end with `@cut` (blank lines and `@feed` after it do not count), a red warning shows next to the Help tab.

---

## Template language

A template is plain text: paragraphs, headings, lists, checkboxes, `${text}` and `$[bool]` parameters, and directives. There is no inline bold, italic or code markup: asterisks and backticks print as they are. The printer prints ASCII; any other character prints as `?`.

### Paragraphs

Consecutive non-blank lines form one paragraph, and each of its lines starts a new printed line. Long lines wrap at the paper's width. Runs of spaces print as written, also at the start of a line; spaces at the end of a line are ignored. A blank line prints one empty line.

### Headings

```
# Large heading
## Bold heading
```

`#` prints large (double width and height, wrapped at half the line width); `##` prints bold. There are only these two levels.

### Alignment

Put `:left:`, `:center:` (or `:centre:`) or `:right:` before a paragraph, or alone on a line; the alignment holds for everything after it until the next marker.

Markers can be combined on one line to make a row:

```
:left: Flat white :right: 3.20
:left: Receipt ${DocumentNumber} :center: Table 4 :right: ${Time}
```

A left part and a right part print as one line, padded so that the right text ends at the paper's right edge. A right part written first is treated the same. When the parts do not fit on one line together, they print on separate lines, each with its own alignment.

### Bullet lists

```
- Coffee
  - Oat milk
  - Extra shot
- Croissant
```

Indent by two spaces, or one tab, per level. Top-level items print with `* ` and nested items with `- `; a long item wraps with a hanging indent:

```
* Coffee
  - Oat milk
  - Extra shot
* Croissant with a filling of your
  choice
```

### Parameters

`${Name}` is a text parameter, filled in at print time. `$[Name]` is a checkbox parameter, printed as `[ ]` or `[x]`. One name cannot be used in both forms. Names start with a letter or `_` and go on with letters, digits and `_`.

### Checkboxes

| Write | Prints |
| --- | --- |
| `[]` or `[ ]` | `[ ]` |
| `[x]` or `[X]` | `[x]` |
| `$[Paid]` | `[ ]` or `[x]`, from the parameter |

Checkboxes print as ASCII so that they stay within the printer's code page 437 font. `$[Paid]` is a parameter: a checkbox in the Print dialog, `[ ]` or `[x]` on the receipt, and `--set Paid=true` on the command line.

### Horizontal rule and comments

A line `---` prints a rule across the paper. Text between `<!--` and `-->` is a comment and is not printed; a comment may span lines.

---

## Directives

Directives start with `@` at the beginning of a line (after an alignment marker, too). Their names ignore case.

### Paper feed and cut

```
@feed 3
@cut
```

`@feed` feeds 0 to 255 lines; `@cut` cuts the paper. A blank line feeds one line, like `@feed 1`.

### Date and time

```
@date
@date DD/MM/YYYY
@date MMMM DD, YYYY
@time
@time 12h
```

`@date` alone prints the system's regional short date. Patterns use the tokens below; everything else prints as written (a single `D` and lower-case letters too). Month names follow the system's language.

| Token | Prints |
| --- | --- |
| `YYYY` / `YY` | year, four or two digits |
| `MMMM` / `MMM` | month name, full or short |
| `MM` | month, two digits |
| `DD` | day, two digits |

`@time` prints the 24-hour time (`14:05`) unless `12h` is given (`02:05 PM`); `24h` is accepted too.

### Image

```
@image logo.png
@image https://<your-shop>/logo.png width=50%
@image ${LogoPath} width=50% align=center
```

- `width`: a percentage of the paper width (`width=50%`) or a width in printer dots (`width=384`); without it the image keeps its own width, never wider than the paper.
- `align`: `left`, `center` or `right`.
- Local paths are relative to the `.pos` file and cannot contain spaces. `http` and `https` addresses are downloaded when the preview or a print needs the image (at most 5 MiB each).

### Barcode

```
@barcode CODE128 {B${OrderId}
@barcode UPC-A 012345678905
@barcode ITF 12345678 height=80
@barcode CODE128 {BT 12 show_text=true
@barcode RASTER CODE128 ${OrderId} height=60
@barcode RASTER CODE93 ABC-1234
```

Native barcodes are drawn by the printer; `RASTER` barcodes are drawn by kelvanto as a picture that stretches to the full paper width, with the height from `height`. A native barcode is drawn 6 dots per bar module, or with narrower modules (down to 2 dots) when it would be wider than the paper, so CODE128 text (`{B`) of up to 23 characters fits 80 mm paper, 14 on 58 mm; longer data cannot print natively: use `RASTER` then. EAN13, EAN8 and UPC-A may leave out the check digit (the printer adds it); a check digit given must be right. CODE39 and CODABAR need at least one character.

| Symbology | Data |
| --- | --- |
| `CODE128` | letters, digits and signs; native data starts with its code set, `{B` for text |
| `CODE39` | upper-case letters, digits, space and `- . $ / + %` |
| `EAN13`, `EAN8` | digits (12 or 13, 7 or 8) |
| `UPC-A`, `UPC-E` | digits (11 or 12, 6 to 8) |
| `ITF` | interleaved 2 of 5: an even number of digits |
| `CODABAR` | digits with a start and stop character from A to D |
| `CODE93`, `CODE11` | only with `RASTER` |

Attributes:

- `height`: in printer dots, 0 to 255 (default 64).
- `align`: `left`, `center` or `right`.
- `show_text`: native codes only: the human-readable text under the bars, off unless `show_text=true`.

The data may contain spaces: the words after the symbology are joined up to the first attribute (a `key=value` word). A web address with a query, such as `shop/r?id=7`, is still data.

### QR code

```
@qr https://<your-shop>/r/${OrderId} size=6 ecc=H align=center
@qr RASTER ${Link} version=5 scale=4 ecc=M
```

A native QR code is drawn by the printer (QR model 2), which picks the smallest version that holds the data; one wider than the paper at its `size` cannot print (for example 420 characters at `size=16`): use a smaller `size`, or `RASTER`. A `RASTER` QR code is drawn by kelvanto as a picture, in versions 1 to 40, and shrunk to the paper when wider.

- `size` and `scale` set the same value: the module size in dots for a native code, the pixels per module for a raster code (1 to 16, default 4).
- `version`: 1 to 40, for raster codes; without it the smallest version that fits is used.
- `ecc`: the error correction level `L`, `M`, `Q` or `H` (default `M`).
- `align`: as for barcodes.

---

## Parameters

| Form | Type | Print dialog | Command line |
| --- | --- | --- | --- |
| `${Name}` | text | a text field | `--set Name=Value` |
| `$[Name]` | checkbox | a checkbox | `--set Name=true` or `false` (also `1`/`0`, `yes`/`no`) |

One name cannot be both a text and a checkbox parameter. The window and the command line both need a value for every parameter (a text parameter's value must not be empty); checkbox parameters start unchecked in the dialog. Parameters work in text; the `${...}` form also works in barcode and QR data and in image sources, while `$[...]` works inside text only.

```
Order ${OrderId} for ${Name}
:left: Paid :right: $[Paid]
@barcode RASTER CODE128 ${OrderId}
```

---

## Example receipt

```
:center:
# ${StoreName}
Receipt ${DocumentNumber}
@date
@time
---
:left: 2 x Flat white :right: 6.40
:left: TOTAL :right: ${Total}
---
:center:
@barcode CODE128 {B${DocumentNumber}
@qr RASTER https://<your-shop>/r/${DocumentNumber} scale=4
Thank you!
@feed 4
@cut
```

---

## Printing from the window

Press Print on the toolbar, fill in the parameters, choose a printer and press Print next to Refresh. Close the window with its close button to go back without printing; the values stay for the next time.

Printers appear as:

- USB printer-class devices, written to directly;
- USB-serial ports with a device attached;
- paired Classic Bluetooth printers with the serial port profile, listed with a Bluetooth label (for example `/dev/rfcomm0 — Bluetooth`).

Serial ports that are neither USB nor Bluetooth are hidden unless their name is that of an rfcomm node; tick "Enter port or queue manually" and type the port to reach them. Bluetooth Low Energy printers are not supported. Classic Bluetooth printers must be paired in the operating system first: kelvanto does not pair. On Linux, serial and RFCOMM ports need membership of the `dialout` group.

---

## Command line

```
kelvanto print receipt.pos -p /dev/ttyUSB0 --set Total=12.50
kelvanto link receipt.pos
kelvanto cli-help
```

- `kelvanto list` prints the printers it finds.
- `-p` takes a serial port name (a paired Bluetooth rfcomm node included) or a USB printer's label, id or key as `list` shows it.
- `kelvanto cli-help` prints the command-line help (the last section of this page).
- `kelvanto link` prints a `kelvanto://` link for a `.pos` file.

---

## kelvanto:// links

A web page can open the print-only window with a template inside the link: `kelvanto://print?v=1&d=` followed by the document, compressed and encoded (`kelvanto link` writes such links). Adding `&noconfirm=1` prints once by itself as soon as the printer search has finished: the browser's prompt to open the link is the user's consent. That print goes only to the printer used last, as the Print dialog remembers it; when that printer is not found, the window shows the receipt and waits for Print. `@image` may use `http` and `https` addresses, downloaded when the preview or a print needs them.

---

## .pos file format

A `.pos` file is JSON with `version` (1), `metadata` and `body` (the template source):

```
{
  "version": 1,
  "metadata": {
    "title": "Corner Cafe",
    "page_width_mm": 80.0,
    "codepage": "CP437"
  },
  "body": "# ${StoreName}\n@cut\n"
}
```

`metadata` holds `page_width_mm` and, when set, `title`, `chars_per_line` and `codepage`.

# Command-line printing (Linux & macOS)

Print a `.pos` template without opening the window. `kelvanto cli-help` prints this section.

## Syntax

```
kelvanto list
kelvanto print FILE.pos --printer PRINTER --set Name=Value --set Other=Value ...
kelvanto link FILE.pos
```

Short forms:

```
kelvanto print receipt.pos -p /dev/ttyUSB0 --set Total=12.50
kelvanto print receipt.pos -p /dev/rfcomm0 --set "Customer=Ana Lima" --set Paid=true
```

## Rules

- `kelvanto list` prints the printers it finds, one per line: the printer id, a tab, the label. It finds USB printers, USB-serial adapters and paired Classic Bluetooth serial ports; "No printers found." when there is none.
- `--printer` (short `-p`) is required. It takes one of:
  - a printer id as `list` prints it: `usb:BUS:ADDRESS:VVVV:PPPP` (bus number and device address, then the vendor and product id as four hex digits each, separated by colons), or `serial:` and a device path;
  - the short key `usb:VVVV:PPPP` (vendor and product id): the first connected printer of that model;
  - a printer label as `list` prints it;
  - `auto`: the first printer found;
  - a serial device path, such as `/dev/ttyUSB0`, `/dev/ttyACM0`, `/dev/rfcomm0` or `/dev/cu.usbserial-1410`.
- `--set NAME=VALUE` is required once for every parameter of the template (`${Name}` and `$[Name]`). The value is everything after the first `=`; nothing is trimmed; when a name is given twice, the later value counts.
- Checkbox parameters (`$[Name]`) take `true`/`false` (also `1`/`0`, `yes`/`no`).
- A missing or empty text parameter, or a missing or non-boolean checkbox parameter, makes the command fail before anything is sent to the printer.
- `print` never starts the window, and prints nothing when it succeeds.
- `kelvanto link FILE.pos` writes the document's `kelvanto://` link to standard output, and a warning to standard error when the link is longer than 7000 characters.

## Permissions

On Linux, serial ports (`/dev/ttyUSB*`, `/dev/ttyACM*`, `/dev/rfcomm*`) belong to the `dialout` group. Add your user to it once:

```
sudo usermod -aG dialout "$USER"
```

Then log out and log in again (or start a shell with the new group: `newgrp dialout`), and check that `dialout` is listed:

```
id -nG
```

USB printers are written to directly; when `print` reports `Open("Access denied (insufficient permissions)")`, your user needs write access to the printer's node under `/dev/bus/usb/`.

## Examples

```
kelvanto print receipt.pos \
  --printer /dev/ttyUSB0 \
  --set StoreName="Corner Cafe" \
  --set DocumentNumber=1042 \
  --set Total=12.50 \
  --set Paid=true
```

## Printer device

Run `kelvanto list` while the printer is connected and switched on. Serial printers usually show up as:

```
/dev/ttyUSB0    USB-serial adapter
/dev/ttyACM0    USB device with a serial interface
/dev/rfcomm0    paired Classic Bluetooth printer (serial port profile)
/dev/cu.*       serial ports on macOS
```

Use the node shown while the printer is connected; the number can change when it is plugged in again. Pair a Classic Bluetooth printer in the system settings first; kelvanto does not pair. Bluetooth Low Energy printers are not supported.

## Exit codes

- `0`: printed successfully.
- `1`: an error (missing parameters, template error, printer or permission failure and the like), described in one line on standard error.
- `2`: a command-line usage error (an unknown argument, a missing file or `--printer`).

## Help

- `kelvanto print --help`, `kelvanto link --help`, `kelvanto --help`.
- `kelvanto` without a subcommand starts the designer.
- Opening a `kelvanto://` link, or `kelvanto --print FILE.pos`, starts print-only mode: the live preview on the left, the parameters and the printer on the right.
)md";

// sizeof counts the literal's terminating NUL, so subtracting 1 keeps that byte out of the view;
// without it the Help text and the command-line tail would both end in a NUL character. Taking the
// length from the array rather than scanning for the NUL keeps the construction a constant
// expression. The view starts at "# kelvanto Help" and ends with the line feed after the last Help
// bullet, since the raw string opens and closes on lines of its own.
constexpr std::string_view HELP_WHOLE{HELP_SOURCE, sizeof(HELP_SOURCE) - 1};
// The leading line feed restricts matches to text at the start of a line, and the trailing one
// requires the heading to fill the whole line. The earlier "## Command line" section does not
// match: after the line feed and "#" it has a second "#" where this needs a space. Changing the
// heading in the text without changing this constant makes the first static_assert below fail.
constexpr std::string_view CLI_HEADING = "\n# Command-line printing (Linux & macOS)\n";
// The index of the line feed in front of the heading, not of its "#". find returns the first
// match, so the heading text must appear only once as a line of its own.
constexpr std::size_t CLI_AT = HELP_WHOLE.find(CLI_HEADING);
// Without this check a missing heading would make CLI_AT npos, and npos + 1 wraps to 0, so
// CLI_HELP_TEXT would quietly become the whole Help text.
static_assert(CLI_AT != std::string_view::npos, "the Help text ends with the command-line section");
// The search starts at CLI_AT + 1, the heading's own "#", so the heading cannot match itself.
// Level-2 headings do not match either, because "\n## " has "#" where the pattern needs a space.
// Any line beginning with "# " after the heading fails the build, including a shell comment
// written at the start of a line inside a code block. Since the command-line view runs to the end
// of the text, a later level-1 section would otherwise end up in the cli-help output.
static_assert(HELP_WHOLE.find("\n# ", CLI_AT + 1) == std::string_view::npos,
              "the command-line section is the Help text's last level-1 section");

}  // namespace

// Covers the command-line section as well, so the Help tab shows it as its last section.
// Initialised from a constant expression, so it is ready during other files' static
// initialisation.
const std::string_view HELP_TEXT = HELP_WHOLE;
// The + 1 skips the line feed that CLI_HEADING starts with, so the view begins with "#
// Command-line printing (Linux & macOS)" and ends where HELP_TEXT ends. For example, if the line
// feed sat at index 9000, the view would start at index 9001.
const std::string_view CLI_HELP_TEXT = HELP_WHOLE.substr(CLI_AT + 1);

}  // namespace kelvanto

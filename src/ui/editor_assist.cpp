#include "ui/editor_assist.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <functional>
#include <set>
#include <utility>

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "base/utf8.hpp"
#include "template/blocks.hpp"
#include "template/params.hpp"
#include "template/parser.hpp"
#include "ui/designer_app.hpp"

namespace kelvanto {

// ---- Directive completion ----

namespace {

// No directive name is longer, so a longer word can match none.
constexpr std::size_t LONGEST_DIRECTIVE_NAME = 7;

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view common_prefix(std::string_view a, std::string_view b) {
    const auto [end_a, end_b] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    return a.substr(0, static_cast<std::size_t>(end_a - a.begin()));
}

// The text the matches agree on: the single match, or the longest common prefix
// of several; none without a match.
std::optional<std::string_view> completed_text(const std::vector<std::string_view>& matches) {
    if (matches.empty()) return std::nullopt;
    std::string_view prefix = matches.front();
    for (const std::string_view name : matches) prefix = common_prefix(prefix, name);
    return prefix;
}

}  // namespace

std::optional<DirectiveContext> directive_context_at_cursor(std::string_view text, std::size_t cursor) {
    cursor = utf8::char_boundary_at_or_before(text, cursor);
    const std::string_view before = text.substr(0, cursor);
    const std::size_t line_feed = before.rfind('\n');
    const std::size_t line_start = line_feed == std::string_view::npos ? 0 : line_feed + 1;
    const std::size_t at = before.find('@', line_start);
    if (at == std::string_view::npos) return std::nullopt;
    if (!utf8::is_blank(before.substr(line_start, at - line_start))) return std::nullopt;
    const std::string_view word = before.substr(at + 1);
    if (word.size() > LONGEST_DIRECTIVE_NAME || !std::ranges::all_of(word, is_ascii_letter)) return std::nullopt;
    return DirectiveContext{at, std::string(word)};
}

std::vector<std::string_view> matching_directives(std::string_view word) {
    std::string folded(word);
    std::ranges::transform(folded, folded.begin(), ascii_lower);
    std::vector<std::string_view> matches;
    for (const std::string_view name : DIRECTIVE_NAMES) {
        if (name.starts_with(folded)) matches.push_back(name);
    }
    return matches;
}

std::optional<std::string> completion_target(std::string_view word) {
    const auto matches = matching_directives(word);
    const auto completed = completed_text(matches);
    if (!completed) return std::nullopt;
    if (matches.size() == 1 || completed->size() > word.size()) return std::string(*completed);
    return std::nullopt;
}

std::optional<std::string> completion_suffix(std::string_view word) {
    const auto completed = completed_text(matching_directives(word));
    if (!completed || completed->size() <= word.size()) return std::nullopt;
    return std::string(completed->substr(word.size()));
}

// ---- Text changes ----

TextEdit insert_snippet(std::string_view text, std::size_t cursor, std::string_view snippet) {
    const std::size_t pos = utf8::char_boundary_at_or_before(text, cursor);
    std::string result;
    result.reserve(text.size() + snippet.size());
    result.append(text.substr(0, pos)).append(snippet).append(text.substr(pos));
    return TextEdit{std::move(result), pos + snippet.size()};
}

TextEdit accept_completion(std::string_view text, std::size_t old_cursor, std::size_t at, std::string_view target) {
    const std::size_t end = utf8::char_boundary_at_or_before(text, old_cursor);
    const std::size_t start = utf8::char_boundary_at_or_before(text, std::min(at + 1, end));
    std::string result;
    result.reserve(text.size() - (end - start) + target.size());
    result.append(text.substr(0, start)).append(target).append(text.substr(end));
    return TextEdit{std::move(result), at + 1 + target.size()};
}

// ---- The text the editor widget holds ----

std::string editor_text(std::string_view body) {
    std::string shown;
    shown.reserve(body.size());
    for (std::size_t i = 0; i < body.size();) {
        const utf8::Decoded d = utf8::decode_at(body, i);
        if (d.ch == 0) {
            shown.append(NUL_PLACEHOLDER);
        } else if (d.ch == utf8::replacement_char) {
            utf8::append(shown, utf8::replacement_char);  // also for a byte that is not UTF-8
        } else {
            shown.append(body.substr(i, d.length));
        }
        i += d.length;
    }
    return shown;
}

namespace {

bool is_continuation_byte(std::string_view text, std::size_t i) {
    return i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
}

}  // namespace

std::string apply_editor_change(std::string_view body, std::string_view before, std::string_view after,
                                std::size_t caret) {
    caret = std::min(caret, after.size());
    // The bytes both texts share at their end, up to the caret (an edit ends there:
    // typing, deleting, pasting), then at their start, in what the end left over:
    // among look-alike characters (a NUL shown as the mark, and the mark typed) the
    // one at the caret is the one edited.
    const std::size_t shortest = std::min(before.size(), after.size());
    std::size_t suffix = 0;
    while (suffix < std::min(shortest, after.size() - caret) &&
           before[before.size() - 1 - suffix] == after[after.size() - 1 - suffix]) {
        ++suffix;
    }
    while (suffix > 0 && is_continuation_byte(before, before.size() - suffix)) --suffix;
    std::size_t prefix = 0;
    while (prefix < std::min(caret, shortest - suffix) && before[prefix] == after[prefix]) ++prefix;
    while (prefix > 0 && (is_continuation_byte(before, prefix) || is_continuation_byte(after, prefix))) --prefix;

    // Both shared stretches as characters, and so as bytes of the template.
    const std::size_t prefix_chars = utf8::char_count(before.substr(0, prefix));
    const std::size_t suffix_chars = utf8::char_count(before.substr(before.size() - suffix));
    const std::size_t body_chars = utf8::char_count(body);
    const std::size_t keep_start = utf8::byte_offset_of_char(body, prefix_chars);
    const std::size_t keep_end = utf8::byte_offset_of_char(body, body_chars - std::min(suffix_chars, body_chars));
    std::string changed;
    changed.reserve(keep_start + (after.size() - prefix - suffix) + (body.size() - keep_end));
    changed.append(body.substr(0, keep_start));
    changed.append(after.substr(prefix, after.size() - prefix - suffix));
    changed.append(body.substr(std::max(keep_end, keep_start)));
    return changed;
}

// ---- The Insert menu's items ----

namespace {

constexpr Symbology ALL_SYMBOLOGIES[] = {
    Symbology::Code128, Symbology::Ean13, Symbology::Ean8, Symbology::Code39, Symbology::Code93,
    Symbology::UpcA,    Symbology::UpcE,  Symbology::Itf,  Symbology::Codabar, Symbology::Code11,
};

constexpr std::string_view USUAL_TEXT_PARAMETERS[] = {"DocumentNumber", "Data", "Name", "StoreName",
                                                      "Total",          "OrderId", "Date", "Time"};
constexpr std::string_view USUAL_CHECKBOX_PARAMETERS[] = {"Paid", "Done", "Checked"};

}  // namespace

std::vector<InsertItem> image_insert_items() { return {{"Image from file", "@image logo.png\n"}}; }

std::vector<InsertItem> barcode_insert_items() {
    std::vector<InsertItem> items;
    // The display names are also keywords the parser reads back.
    for (const Symbology s : ALL_SYMBOLOGIES) {
        if (symbology_is_raster_only(s)) continue;
        const std::string name(symbology_display_name(s));
        items.push_back({"Native " + name, "@barcode " + name + " ${Data}\n"});
    }
    for (const Symbology s : ALL_SYMBOLOGIES) {
        const std::string name(symbology_display_name(s));
        items.push_back({"Raster " + name, "@barcode RASTER " + name + " ${Data}\n"});
    }
    return items;
}

std::vector<InsertItem> qr_insert_items() {
    return {
        {"Native QR (ESC/POS)", "@qr ${Data}\n"},
        {"Raster QR (auto version)", "@qr RASTER ${Data} scale=4 ecc=M\n"},
        {"Raster QR (version 5)", "@qr RASTER ${Data} version=5 scale=4 ecc=M\n"},
    };
}

std::vector<InsertItem> datetime_insert_items() {
    return {
        {"@date (regional)", "@date\n"},     {"@date DD-YYYY-MM", "@date DD-YYYY-MM\n"},
        {"@date MMMM DD", "@date MMMM DD\n"}, {"@time (24h)", "@time\n"},
        {"@time 12h", "@time 12h\n"},         {"@time 24h", "@time 24h\n"},
    };
}

std::vector<InsertItem> parameter_insert_items(std::string_view template_text) {
    // std::string orders by bytes, upper case before lower case.
    std::set<std::string, std::less<>> text_names(std::begin(USUAL_TEXT_PARAMETERS), std::end(USUAL_TEXT_PARAMETERS));
    std::set<std::string, std::less<>> checkbox_names(std::begin(USUAL_CHECKBOX_PARAMETERS),
                                                      std::end(USUAL_CHECKBOX_PARAMETERS));
    if (const auto blocks = parse_template(template_text)) {
        for (const auto& parameter : collect_parameters(*blocks)) {
            (parameter.checkbox ? checkbox_names : text_names).insert(parameter.name);
        }
    }
    std::vector<InsertItem> items;
    for (const auto& name : text_names) items.push_back({"${" + name + "}", "${" + name + "}"});
    for (const auto& name : checkbox_names) items.push_back({"$[" + name + "]", "$[" + name + "]"});
    return items;
}


// ---- The editor panel and the Insert menu ----
//
// Everything above needs no window; what follows draws with the toolkit.

std::size_t editor_rows(float available_height, float row_height) {
    constexpr std::size_t MIN_ROWS = 8;
    constexpr std::size_t MAX_ROWS = 500;
    const float rows = std::floor(available_height / std::max(row_height, 1.0f));
    // Also a height that is not a number ends at the lower bound.
    const std::size_t whole = rows > 0.0f ? static_cast<std::size_t>(std::min(rows, static_cast<float>(MAX_ROWS))) : 0;
    return std::clamp(whole, MIN_ROWS, MAX_ROWS);
}

float editor_height(float available_height, float row_height, float frame_height) {
    const std::size_t rows = editor_rows(available_height - frame_height, row_height);
    return static_cast<float>(rows) * row_height + frame_height;
}

bool editor_panel_fits(Ui& ui, float panel_height) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const float heading = ui.font(FontStyle::Heading)->FontSize + style.ItemSpacing.y;
    const float available = panel_height - style.WindowPadding.y * 2.0f - heading;
    return editor_height(available, ui.font(FontStyle::Monospace)->FontSize, style.FramePadding.y * 2.0f) <= available;
}

bool arm_completion(DesignerApp& app, FrameInput& input) {
    app.editor.armed.reset();
    // The editor panel that applies it is drawn on the Design tab only.
    if (app.print_dialog_open || app.tab != AppTab::Design) return false;
    auto context = directive_context_at_cursor(app.body, app.cursor);
    if (!context || !completion_target(context->word)) return false;
    const Modifiers& held = input.modifiers();
    if (!input.pressed(Key::Tab) || held.shift || held.alt || held.ctrl || held.super || held.command()) return false;
    input.remove_presses(Key::Tab, Modifiers{.ctrl = true});
    app.editor.armed = std::move(context);
    return true;
}

namespace {

constexpr const char* EDITOR_ID = "##template_editor";

// The toolkit's state of the editor widget: only while it is the text widget
// that was edited last (the toolkit keeps one such state).
// Also none without a window (the state functions run in tests without one).
ImGuiInputTextState* editor_widget_state(ImGuiID id) {
    return id != 0 && ImGui::GetCurrentContext() ? ImGui::GetInputTextState(id) : nullptr;
}

// The widget counts characters where the program counts bytes.
void set_widget_cursor(ImGuiInputTextState& state, std::string_view text, std::size_t cursor) {
    const int index = static_cast<int>(utf8::char_index_of_byte(text, cursor));
    state.Stb.cursor = state.Stb.select_start = state.Stb.select_end = index;
    state.Stb.has_preferred_x = 0;
    state.CursorFollow = true;
    // Not clamped here: a widget being edited may still hold the shorter text
    // that it takes over at its next pass, where the caret is clamped.
}

// A widget being edited holds a copy of the text and would write it back over a
// change the program made: it takes the program's text first (its caret clamped).
void give_widget_the_text(ImGuiID id, const std::string& text) {
    ImGuiInputTextState* state = editor_widget_state(id);
    if (!state || ImGui::GetActiveID() != id) return;
    const int capacity = static_cast<int>(text.size()) + 1;
    if (state->TextW.Size < capacity) state->TextW.resize(capacity);
    const char* remaining = nullptr;
    state->CurLenW = ImTextStrFromUtf8(state->TextW.Data, state->TextW.Size, text.data(), text.data() + text.size(),
                                       &remaining);
    state->CurLenA = static_cast<int>(remaining - text.data());
    state->TextA.resize(capacity);
    std::copy(text.data(), text.data() + text.size() + 1, state->TextA.Data);
    state->TextAIsValid = true;
    state->CursorClamp();
}

// The caret the program set, shown by the editor from the next frame on.
void store_cursor(DesignerApp& app) {
    const std::size_t at = utf8::char_boundary_at_or_before(app.body, app.cursor);
    app.editor.stored_cursor = at;
    if (ImGuiInputTextState* state = editor_widget_state(app.editor.widget_id)) set_widget_cursor(*state, app.body, at);
}

// Makes the editor widget the one that takes the keyboard, from this frame's
// input on, with `text` (editor_text of `body`) and its caret at byte `cursor` of
// `body`. The toolkit makes a text field active when it is clicked or tabbed
// into, and it then takes keys only from the frame after; here the toolkit's
// state of the field being edited (it keeps one, for the field edited last) is
// taken over as it does, so that nothing typed meanwhile is lost.
void take_keyboard(ImGuiID id, const std::string& text, std::string_view body, std::size_t cursor) {
    ImGuiContext& context = *ImGui::GetCurrentContext();
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    ImGuiInputTextState& state = context.InputTextState;
    if (state.ID != id) {
        // Another field's state, or none yet: as a new one for a multi-line field
        // (what the widget's own undo kept stays unused: the widget keeps none).
        state.ID = id;
        state.ScrollX = 0.0f;
        state.Stb.single_line = 0;
        state.Stb.insert_mode = 0;
        state.Stb.cursor_at_end_of_line = 0;
        state.SelectedAllMouseLock = false;
    }
    ImGui::SetActiveID(id, window);
    ImGui::SetFocusID(id, window);
    ImGui::FocusWindow(window);
    // What the widget claims when it becomes active: the arrows, Home, End, Page
    // Up and Down and Escape are its own, not keyboard navigation's.
    context.ActiveIdUsingNavDirMask |= (1 << ImGuiDir_Left) | (1 << ImGuiDir_Right) | (1 << ImGuiDir_Up) |
                                       (1 << ImGuiDir_Down);
    context.ActiveIdUsingNavInputMask |= (1 << ImGuiNavInput_Cancel);
    context.ActiveIdUsingKeyInputMask |= (ImU64{1} << ImGuiKey_Home) | (ImU64{1} << ImGuiKey_End) |
                                         (ImU64{1} << ImGuiKey_PageUp) | (ImU64{1} << ImGuiKey_PageDown);
    // It takes this frame's keys: no click or key of this frame made it active.
    context.ActiveIdIsJustActivated = false;
    give_widget_the_text(id, text);
    // Escape gives back the text the field had when it became active.
    state.InitialTextA.resize(static_cast<int>(text.size()) + 1);
    std::copy(text.data(), text.data() + text.size() + 1, state.InitialTextA.Data);
    set_widget_cursor(state, body, utf8::char_boundary_at_or_before(body, cursor));
}

// What the widget tells in its callback while it has the keyboard focus.
struct EditorPass {
    std::optional<std::size_t> cursor;  // a byte offset
    ImDrawList* draw_list = nullptr;    // the widget's own, where its text goes
    ImVec2 text_origin;                 // where its first line starts on screen
    ImVec4 clip;                        // the widget's inner area
};

int editor_callback(ImGuiInputTextCallbackData* data) {
    auto* pass = static_cast<EditorPass*>(data->UserData);
    if (data->EventFlag == ImGuiInputTextFlags_CallbackAlways) {
        pass->cursor = static_cast<std::size_t>(data->CursorPos);
        pass->draw_list = ImGui::GetWindowDrawList();
        pass->text_origin = ImGui::GetCursorScreenPos();
        const ImVec2 min = pass->draw_list->GetClipRectMin();
        const ImVec2 max = pass->draw_list->GetClipRectMax();
        pass->clip = ImVec4(min.x, min.y, max.x, max.y);
    }
    return 0;
}

// The rest of the completion, dimmed, where the caret is: not part of the text.
void paint_completion_hint(const DesignerApp& app, const EditorPass& pass, ImGuiID id, ImFont* font) {
    if (!pass.draw_list || app.print_dialog_open) return;
    const auto context = directive_context_at_cursor(app.body, app.cursor);
    if (!context) return;
    const auto suffix = completion_suffix(context->word);
    if (!suffix || suffix->empty()) return;
    const std::size_t caret = utf8::char_boundary_at_or_before(app.body, app.cursor);
    const std::size_t line_start = app.body.rfind('\n', caret == 0 ? 0 : caret - 1);
    const std::size_t from = line_start == std::string::npos || caret == 0 ? 0 : line_start + 1;
    const float row_height = font->FontSize;
    const auto line = static_cast<float>(std::count(app.body.begin(), app.body.begin() + static_cast<std::ptrdiff_t>(from), '\n'));
    const float x = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0f, app.body.data() + from, app.body.data() + caret).x;
    const ImGuiInputTextState* state = editor_widget_state(id);
    const float scroll_x = state ? state->ScrollX : 0.0f;
    const ImVec2 at(pass.text_origin.x + x - scroll_x, pass.text_origin.y + line * row_height);

    const ImGuiStyle& style = ImGui::GetStyle();
    const ImVec4 text = style.Colors[ImGuiCol_Text];
    const ImVec4 faint = style.Colors[ImGuiCol_FrameBg];
    const ImU32 weak = ImGui::GetColorU32(ImVec4((text.x + faint.x) * 0.5f, (text.y + faint.y) * 0.5f,
                                                 (text.z + faint.z) * 0.5f, text.w));
    pass.draw_list->PushClipRect(ImVec2(pass.clip.x, pass.clip.y), ImVec2(pass.clip.z, pass.clip.w), false);
    pass.draw_list->AddText(font, font->FontSize, at, weak, suffix->data(), suffix->data() + suffix->size());
    pass.draw_list->PopClipRect();
}

}  // namespace

void editor_panel(Ui& ui, bool enabled, DesignerApp& app) {
    const DisabledScope disabled(!enabled);
    heading_label(ui, "Editor");
    const std::string before = app.body;
    const std::size_t old_cursor = app.cursor;
    bool available = false;
    if (!app.print_dialog_open) {
        const auto context = directive_context_at_cursor(app.body, old_cursor);
        available = context && completion_target(context->word);
    }

    ImFont* font = ui.font(FontStyle::Monospace);
    ImGui::PushFont(font);
    const ImGuiStyle& style = ImGui::GetStyle();
    const float row_height = ImGui::GetTextLineHeight();
    // As high as the panel, frame included: a longer text scrolls inside the
    // editor, which keeps its caret in view (also after Ctrl+End, arrow keys and
    // typing at the end).
    const float height = editor_height(ImGui::GetContentRegionAvail().y, row_height, style.FramePadding.y * 2.0f);

    const ImGuiID id = ImGui::GetID(EDITOR_ID);
    app.editor.widget_id = id;
    const std::string shown = editor_text(app.body);
    if (shown != app.editor.widget_text) give_widget_the_text(id, shown);
    // One undo history, the designer's: the widget keeps none of its own.
    ImGuiInputTextFlags flags = ImGuiInputTextFlags_NoUndoRedo | ImGuiInputTextFlags_CallbackAlways;
    // Tab stays in the editor only while it completes; otherwise it moves the
    // focus as in any field.
    if (available) flags |= ImGuiInputTextFlags_AllowTabInput;
    if (std::exchange(app.editor.give_keyboard, false) && enabled && ImGui::GetActiveID() != id) {
        take_keyboard(id, shown, app.body, app.cursor);
    }
    EditorPass pass;
    std::string edited = shown;
    ImGui::InputTextMultiline(EDITOR_ID, &edited, ImVec2(-FLT_MIN, height), flags, editor_callback, &pass);
    ImGui::PopFont();
    // Only a text that differs is a change: a click, or a pass that rewrote the same
    // text, leaves the template and its state as they were.
    const bool changed = edited != shown;
    if (changed) app.body = apply_editor_change(app.body, shown, edited, pass.cursor.value_or(edited.size()));
    app.editor.widget_text = std::move(edited);

    if (pass.cursor) {
        // The widget counts bytes of its own text; each character is one of the template's.
        const std::size_t at = utf8::byte_offset_of_char(
            app.body, utf8::char_index_of_byte(app.editor.widget_text, *pass.cursor));
        app.editor.stored_cursor = at;
        app.cursor = at;
    } else {
        app.cursor = app.editor.stored_cursor.value_or(app.body.size());
    }

    if (!app.editor.armed) {
        if (changed) {
            app.history.push(before);
            app.dirty = true;
        }
    } else {
        const DirectiveContext armed = std::move(*app.editor.armed);
        app.editor.armed.reset();
        if (const auto target = completion_target(armed.word)) {
            std::string snapshot = app.body;
            TextEdit edit = accept_completion(app.body, old_cursor, armed.at, *target);
            app.body = std::move(edit.text);
            app.cursor = edit.cursor;
            store_cursor(app);
            app.history.push(std::move(snapshot));
            app.dirty = true;
        }
    }
    paint_completion_hint(app, pass, id, font);
}

void insert_at_cursor(DesignerApp& app, std::string_view snippet) {
    std::string before = app.body;
    TextEdit edit = insert_snippet(app.body, app.cursor, snippet);
    app.body = std::move(edit.text);
    app.cursor = edit.cursor;
    store_cursor(app);
    app.history.push(std::move(before));
    app.dirty = true;
    app.tab = AppTab::Design;
    app.editor.give_keyboard = true;
}

namespace {

// One menu entry per item; a click inserts its snippet and closes every level.
void insert_items(DesignerApp& app, const std::vector<InsertItem>& items, std::string_view label_prefix = {}) {
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::string label = std::string(label_prefix) + items[i].label;
        ImGui::PushID(static_cast<int>(i));
        if (ImGui::MenuItem(label.c_str())) insert_at_cursor(app, items[i].snippet);
        ImGui::PopID();
    }
}

void submenu(const char* label, const std::function<void()>& content) {
    if (ImGui::BeginMenu(label)) {
        content();
        ImGui::EndMenu();
    }
}

}  // namespace

void barcode_submenu(DesignerApp& app) { insert_items(app, barcode_insert_items()); }
void qr_submenu(DesignerApp& app) { insert_items(app, qr_insert_items()); }
void datetime_submenu(DesignerApp& app) { insert_items(app, datetime_insert_items()); }
void parameters_submenu(DesignerApp& app) { insert_items(app, parameter_insert_items(app.body)); }

void insert_menu(DesignerApp& app) {
    insert_items(app, image_insert_items(), "Image \xE2\x80\x94 ");
    ImGui::Separator();
    submenu("Barcode", [&] { barcode_submenu(app); });
    submenu("QR code", [&] { qr_submenu(app); });
    submenu("Date / time", [&] { datetime_submenu(app); });
    submenu("Parameters", [&] { parameters_submenu(app); });
    ImGui::Separator();
    if (ImGui::MenuItem("@feed")) insert_at_cursor(app, "@feed 3\n");
    if (ImGui::MenuItem("@cut")) insert_at_cursor(app, "@cut\n");
}

}  // namespace kelvanto

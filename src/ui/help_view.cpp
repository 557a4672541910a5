#include "ui/help_view.hpp"

#include <imgui.h>
#include <md4c.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>

#include "base/utf8.hpp"
#include "ui/widgets.hpp"

namespace kelvanto {

namespace {

// Points of vertical space and indent between the drawn items.
constexpr float SPACE_AFTER_PARAGRAPH = 4;
constexpr float SPACE_BEFORE_HEADING = 8;
constexpr float SPACE_AFTER_HEADING = 6;
constexpr float SPACE_AFTER_BULLET = 2;
constexpr float BULLET_INDENT = 12;  // per nesting level beyond the first
constexpr float CODE_MARGIN = 8;     // inside a code block's frame, on every side
constexpr float SPACE_AFTER_CODE = 6;
constexpr float RULE_SPACING = 6;    // the separator line's own height
constexpr float SPACE_AFTER_RULE = 4;

constexpr std::string_view CELL_SEPARATOR = " | ";

// The text of an entity reference as the Markdown parser hands it over
// ("&amp;", "&#35;", "&#x23;"): numeric references and the few named ones a
// help text uses are decoded; any other name stays as written.
std::string decode_entity(std::string_view entity) {
    if (entity.size() < 3 || entity.front() != '&' || entity.back() != ';') return std::string(entity);
    const std::string_view body = entity.substr(1, entity.size() - 2);
    if (body.starts_with('#')) {
        const bool hex = body.size() > 1 && (body[1] == 'x' || body[1] == 'X');
        const std::string_view digits = body.substr(hex ? 2 : 1);
        std::uint32_t code = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
        if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size()) {
            return std::string(entity);
        }
        // Character 0, surrogates and numbers past Unicode read as the replacement character.
        const bool valid = code != 0 && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
        std::string out;
        utf8::append(out, valid ? static_cast<char32_t>(code) : utf8::replacement_char);
        return out;
    }
    struct Named {
        std::string_view name;
        std::string_view text;
    };
    static constexpr Named NAMED[] = {
        {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", "\xC2\xA0"},
    };
    for (const auto& named : NAMED) {
        if (named.name == body) return std::string(named.text);
    }
    return std::string(entity);
}

// Turns the Markdown parser's events into drawn items. The state lives for one
// text; the four flushes below are the only places that add text items.
class ItemBuilder {
public:
    std::vector<HelpItem> finish() && {
        if (in_item_) flush_item();
        flush_code();
        flush_paragraph();
        return std::move(items_);
    }

    void enter_block(MD_BLOCKTYPE type, void* detail) {
        switch (type) {
            case MD_BLOCK_UL:
            case MD_BLOCK_OL:
                // The parent item's own text becomes its row before the nested list.
                if (in_item_) flush_item();
                flush_paragraph();
                ++list_depth_;
                break;
            case MD_BLOCK_LI:
                item_.clear();
                in_item_ = true;
                break;
            case MD_BLOCK_HR:
                flush_paragraph();
                items_.push_back(help_item::Separator{});
                space(SPACE_AFTER_RULE);
                break;
            case MD_BLOCK_H:
                flush_paragraph();
                heading_.clear();
                in_heading_ = true;
                heading_level_ = std::clamp<unsigned>(static_cast<const MD_BLOCK_H_DETAIL*>(detail)->level, 1, 6);
                break;
            case MD_BLOCK_CODE:
                flush_paragraph();
                code_.clear();
                in_code_block_ = true;
                break;
            case MD_BLOCK_TR:
                row_has_cell_ = false;
                break;
            case MD_BLOCK_TH:
            case MD_BLOCK_TD:
                if (row_has_cell_) current() += CELL_SEPARATOR;
                row_has_cell_ = true;
                break;
            default:  // the document, paragraphs, block quotes, HTML blocks, table, head and body
                break;
        }
    }

    void leave_block(MD_BLOCKTYPE type) {
        switch (type) {
            case MD_BLOCK_UL:
            case MD_BLOCK_OL:
                if (in_item_) {
                    flush_item();
                    in_item_ = false;
                }
                if (list_depth_ > 0) --list_depth_;
                break;
            case MD_BLOCK_LI:
                flush_item();
                in_item_ = false;
                break;
            case MD_BLOCK_H:
                flush_heading();
                in_heading_ = false;
                break;
            case MD_BLOCK_CODE:
                flush_code();
                in_code_block_ = false;
                break;
            case MD_BLOCK_P:
            case MD_BLOCK_TR:  // a table row is one line, as a paragraph of its own
                if (in_item_) {
                    flush_item();
                } else {
                    flush_paragraph();
                }
                break;
            default:
                break;
        }
    }

    void enter_span(MD_SPANTYPE type) {
        switch (type) {
            case MD_SPAN_EM: markup("*"); break;
            case MD_SPAN_STRONG: markup("**"); break;
            case MD_SPAN_A: markup("["); break;
            case MD_SPAN_CODE: inline_code_ = std::string(); break;
            default: break;  // images, strikethrough: their text still arrives
        }
    }

    void leave_span(MD_SPANTYPE type) {
        switch (type) {
            case MD_SPAN_EM: markup("*"); break;
            case MD_SPAN_STRONG: markup("**"); break;
            case MD_SPAN_A: markup("]"); break;  // the target is not shown
            case MD_SPAN_CODE: {
                // The parser hands a code span over in pieces; it counts as one
                // piece of inline code, shown in backticks outside headings.
                const std::string code = std::move(*inline_code_);
                inline_code_.reset();
                if (in_code_block_ || in_heading_) {
                    current() += code;
                } else {
                    current().append("`").append(code).append("`");
                }
                break;
            }
            default: break;
        }
    }

    void text(MD_TEXTTYPE type, std::string_view text) {
        if (inline_code_) {
            // Line ends inside a code span read as spaces.
            *inline_code_ += type == MD_TEXT_SOFTBR || type == MD_TEXT_BR ? std::string_view(" ") : text;
            return;
        }
        switch (type) {
            case MD_TEXT_NORMAL:
            case MD_TEXT_CODE:  // the text of a code block
                current() += text;
                break;
            case MD_TEXT_NULLCHAR:
                utf8::append(current(), utf8::replacement_char);
                break;
            case MD_TEXT_ENTITY:
                current() += decode_entity(text);
                break;
            case MD_TEXT_BR:
            case MD_TEXT_SOFTBR:
                if (in_code_block_) {
                    code_ += '\n';
                } else if (in_item_) {
                    item_ += ' ';
                } else if (!in_heading_) {  // a heading stays one line
                    paragraph_ += '\n';
                }
                break;
            default:  // HTML and math show nothing
                break;
        }
    }

private:
    std::string& current() {
        if (in_code_block_) return code_;
        if (in_heading_) return heading_;
        if (in_item_) return item_;
        return paragraph_;
    }

    void markup(std::string_view characters) {
        if (!in_code_block_ && !in_heading_) current() += characters;
    }

    void space(float points) { items_.push_back(help_item::Space{points}); }

    void flush_paragraph() {
        const std::string_view text = utf8::trim(paragraph_);
        if (!text.empty()) {
            items_.push_back(help_item::Label{std::string(text), help_item::Style::Body, std::nullopt});
            space(SPACE_AFTER_PARAGRAPH);
        }
        paragraph_.clear();
    }

    void flush_item() {
        const std::string_view text = utf8::trim(item_);
        if (!text.empty()) {
            items_.push_back(help_item::Bullet{list_depth_, std::string(text)});
            space(SPACE_AFTER_BULLET);
        }
        item_.clear();
    }

    void flush_heading() {
        space(SPACE_BEFORE_HEADING);
        items_.push_back(help_item::Label{std::string(utf8::trim(heading_)), help_item::Style::Strong,
                                          HELP_HEADING_SIZES[heading_level_ - 1]});
        space(SPACE_AFTER_HEADING);
        heading_.clear();
    }

    void flush_code() {
        if (!code_.empty()) {
            items_.push_back(help_item::Code{std::string(help_code_text(code_))});
            space(SPACE_AFTER_CODE);
        }
        code_.clear();
    }

    std::vector<HelpItem> items_;
    std::string paragraph_;
    std::string item_;
    std::string heading_;
    std::string code_;
    bool in_code_block_ = false;
    bool in_heading_ = false;
    bool in_item_ = false;
    std::size_t list_depth_ = 0;
    unsigned heading_level_ = 1;
    std::optional<std::string> inline_code_;  // inside a code span: its text so far
    bool row_has_cell_ = false;               // the current table row has had a cell
};

ItemBuilder& builder(void* userdata) { return *static_cast<ItemBuilder*>(userdata); }

}  // namespace

std::vector<HelpItem> help_items(std::string_view markdown) {
    MD_PARSER parser{};
    parser.flags = MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH;
    parser.enter_block = [](MD_BLOCKTYPE type, void* detail, void* userdata) {
        builder(userdata).enter_block(type, detail);
        return 0;
    };
    parser.leave_block = [](MD_BLOCKTYPE type, void*, void* userdata) {
        builder(userdata).leave_block(type);
        return 0;
    };
    parser.enter_span = [](MD_SPANTYPE type, void*, void* userdata) {
        builder(userdata).enter_span(type);
        return 0;
    };
    parser.leave_span = [](MD_SPANTYPE type, void*, void* userdata) {
        builder(userdata).leave_span(type);
        return 0;
    };
    parser.text = [](MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE size, void* userdata) {
        builder(userdata).text(type, std::string_view(text, size));
        return 0;
    };
    // The parser measures texts in 32 bits; a longer one is read up to that length.
    const auto size = static_cast<MD_SIZE>(std::min<std::size_t>(markdown.size(), std::numeric_limits<MD_SIZE>::max()));
    ItemBuilder items;
    // A parser failure (memory) keeps what was handled up to it.
    md_parse(markdown.data(), size, &parser, &items);
    return std::move(items).finish();
}

std::string_view help_code_text(std::string_view code) { return utf8::trim_end(code); }

// ---- Drawing ----

namespace {

// Vertical space on top of the toolkit's spacing between items.
void add_space(float points) { ImGui::SetCursorPosY(ImGui::GetCursorPosY() + points); }

// A right-click on the item just drawn offers its text for the clipboard: the
// toolkit's labels cannot be selected like text.
void copy_menu(std::string_view text) {
    if (ImGui::IsItemHovered() && ImGui::IsMouseReleased(ImGuiMouseButton_Right)) ImGui::OpenPopup("copy");
    if (ImGui::BeginPopup("copy")) {
        if (ImGui::MenuItem("Copy")) ImGui::SetClipboardText(std::string(text).c_str());
        ImGui::EndPopup();
    }
}

void body_label(std::string_view text) {
    wrapped_label(text);
    copy_menu(text);
}

void heading(Ui& ui, std::string_view text, float size) {
    const FontAtSize font = ui.font_at_size(FontStyle::Heading, size);
    const float wrap_width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
    const ImVec2 extent = font.font->CalcTextSizeA(font.size, std::numeric_limits<float>::max(), wrap_width,
                                                   text.data(), text.data() + text.size());
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // An empty heading still takes its line.
    ImGui::Dummy(ImVec2(extent.x, std::max(extent.y, font.size)));
    ImGui::GetWindowDrawList()->AddText(font.font, font.size, at, ImGui::GetColorU32(ImGuiCol_Text), text.data(),
                                        text.data() + text.size(), wrap_width);
}

void separator_line() {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    ImGui::Dummy(ImVec2(width, RULE_SPACING));
    const float y = std::round(at.y + RULE_SPACING / 2);
    ImGui::GetWindowDrawList()->AddLine(ImVec2(at.x, y), ImVec2(at.x + width, y), ImGui::GetColorU32(ImGuiCol_Separator));
}

// The code block's frame: a one-cell table whose padding is the margin and
// whose background is the text fields' colour, so that the code wraps inside it.
void code_frame(Ui& ui, std::string_view code) {
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(CODE_MARGIN, CODE_MARGIN));
    if (ImGui::BeginTable("code", 1, ImGuiTableFlags_PadOuterX)) {
        ImGui::TableNextRow();
        ImGui::TableSetBgColor(ImGuiTableBgTarget_RowBg0, ImGui::GetColorU32(ImGuiCol_FrameBg));
        ImGui::TableNextColumn();
        help_code_block(ui, code);
        ImGui::EndTable();
    }
    ImGui::PopStyleVar();
}

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

}  // namespace

void render_help_markdown(Ui& ui, std::string_view markdown) {
    const std::vector<HelpItem> items = help_items(markdown);
    draw_help_items(ui, items);
}

void draw_help_items(Ui& ui, std::span<const HelpItem> items) {
    for (std::size_t i = 0; i < items.size(); ++i) {
        ImGui::PushID(static_cast<int>(i));
        std::visit(Overloaded{
                       [&](const help_item::Label& label) {
                           if (label.style == help_item::Style::Strong) {
                               heading(ui, label.text, label.size.value_or(HELP_HEADING_SIZES.back()));
                           } else {
                               body_label(label.text);
                           }
                       },
                       [&](const help_item::Bullet& bullet) { help_bullet_item(ui, bullet.depth, bullet.text); },
                       [&](const help_item::Code& code) { code_frame(ui, code.text); },
                       [](const help_item::Space& space) { add_space(space.points); },
                       [](const help_item::Separator&) { separator_line(); },
                   },
                   items[i]);
        ImGui::PopID();
    }
}

void help_bullet_item(Ui& ui, std::size_t depth, std::string_view text) {
    static_cast<void>(ui);
    const float indent = BULLET_INDENT * static_cast<float>(depth > 0 ? depth - 1 : 0);
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + indent);
    ImGui::TextUnformatted("\xE2\x80\xA2");  // •
    ImGui::SameLine();
    // Wrapped lines start under the first one: a hanging indent after the bullet.
    body_label(text);
}

void help_code_block(Ui& ui, std::string_view code) {
    const std::string_view text = help_code_text(code);
    ImGui::PushFont(ui.font(FontStyle::Monospace));
    body_label(text);
    ImGui::PopFont();
}

}  // namespace kelvanto

/*
 * Keeps the designer's undo and redo stacks of whole-text snapshots: push records a state and
 * trims the undo stack, and each step swaps the text with the newest entry of one stack.
 */
#include "ui/undo.hpp"

#include <cstddef>
#include <utility>

namespace kelvanto {

void UndoHistory::push(std::string snapshot) {
    if (!undo.empty() && undo.back() == snapshot) return;
    undo.push_back(std::move(snapshot));
    if (undo.size() > limit) undo.erase(undo.begin());
    std::size_t bytes = 0;
    for (const std::string& entry : undo) bytes += entry.size();
    // Drops entries from the oldest until the rest fit the byte limit: sizes 6, 5 and 4 against a
    // limit of 10 drop only the 6.
    std::size_t dropped = 0;
    while (dropped < undo.size() && bytes > byte_limit) bytes -= undo[dropped++].size();
    undo.erase(undo.begin(), undo.begin() + static_cast<std::ptrdiff_t>(dropped));
    redo.clear();
}

namespace {

bool step(std::vector<std::string>& from, std::vector<std::string>& to, std::string& body) {
    if (from.empty()) return false;
    std::string entry = std::move(from.back());
    from.pop_back();
    // The old text goes onto `to`, and the entry takes its place as the text.
    to.push_back(std::exchange(body, std::move(entry)));
    return true;
}

}  // namespace

bool undo_step(UndoHistory& history, std::string& body) { return step(history.undo, history.redo, body); }

bool redo_step(UndoHistory& history, std::string& body) { return step(history.redo, history.undo, body); }

}  // namespace kelvanto

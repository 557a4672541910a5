#include "ui/undo.hpp"

#include <utility>

namespace kelvanto {

void UndoHistory::push(std::string snapshot) {
    if (!undo.empty() && undo.back() == snapshot) return;
    undo.push_back(std::move(snapshot));
    if (undo.size() > limit) undo.erase(undo.begin());
    redo.clear();
}

namespace {

bool step(std::vector<std::string>& from, std::vector<std::string>& to, std::string& body) {
    if (from.empty()) return false;
    std::string entry = std::move(from.back());
    from.pop_back();
    to.push_back(std::exchange(body, std::move(entry)));
    return true;
}

}  // namespace

bool undo_step(UndoHistory& history, std::string& body) { return step(history.undo, history.redo, body); }

bool redo_step(UndoHistory& history, std::string& body) { return step(history.redo, history.undo, body); }

}  // namespace kelvanto

#pragma once
// Undo for the designer's template text: whole-text snapshots, no differences.
// The designer records the text as it was before each change (an editor frame
// that changed it, an accepted completion, an insertion) and steps back and
// forth through them. Only the template text is recorded: the document's
// metadata, its path and the view state are never part of a snapshot.

#include <cstddef>
#include <string>
#include <vector>

namespace kelvanto {

// Most snapshots a push keeps: the last 100 changes can be undone.
inline constexpr std::size_t UNDO_LIMIT = 100;
// Most bytes of text a push keeps: 100 whole copies of a template of a few
// megabytes would take the better part of a gigabyte.
inline constexpr std::size_t UNDO_BYTE_LIMIT = 64 * 1024 * 1024;

struct UndoHistory {
    std::vector<std::string> undo;  // earlier states of the text, oldest first
    std::vector<std::string> redo;  // states undone since the last recorded change, oldest first
    std::size_t limit = UNDO_LIMIT;  // most entries push keeps in `undo`
    std::size_t byte_limit = UNDO_BYTE_LIMIT;  // most bytes of text push keeps in `undo`

    // Records `snapshot`, the text before a change. A snapshot equal byte for
    // byte to the newest entry is dropped and nothing changes (redo included).
    // Otherwise it is appended, the oldest entry goes when `undo` then holds more
    // than `limit` (one entry per call), the oldest go while its texts together
    // hold more than `byte_limit` bytes (the snapshot itself too, when it alone
    // is larger), and `redo` is emptied.
    void push(std::string snapshot);

    bool operator==(const UndoHistory&) const = default;
};

// The undo step on the template text `body`: the newest `undo` entry becomes the
// text and the text it replaces goes onto `redo`. False, with nothing changed,
// when `undo` is empty; true when a step was taken (the designer then marks the
// document changed). Neither step compares entries or applies the limit, so
// after redos `undo` may hold more than `limit` entries until the next push.
bool undo_step(UndoHistory& history, std::string& body);

// The redo step: the same with the lists' roles swapped.
bool redo_step(UndoHistory& history, std::string& body);

}  // namespace kelvanto

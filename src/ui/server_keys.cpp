#include "ui/server_keys.hpp"

#include <cstdlib>
#include <type_traits>
#include <utility>

// Last: the X headers define short macros (None, Bool, KeyPress, min, max).
#include <X11/Xlibint.h>
#undef min
#undef max

namespace kelvanto {

static_assert(std::is_same_v<Window, unsigned long>);
static_assert(std::is_same_v<Time, ServerTime>);

namespace {

using WireToEvent = Bool (*)(Display*, XEvent*, xEvent*);

// The leading fields of Xlib's record of an event filter, the list of which
// Xlibint.h declares (its definition is private to Xlib and has kept these
// fields first since X11R6). An input context registers one for its focus
// window while it holds that window's keys; nothing else filters an
// application's own windows.
struct EventFilterHead {
    const EventFilterHead* next;
    Window window;
};

}  // namespace

bool has_input_context(Display* display, Window window) {
    bool found = false;
    LockDisplay(display);
    for (const auto* filter = reinterpret_cast<const EventFilterHead*>(display->im_filters); filter && !found;
         filter = filter->next) {
        found = filter->window == window;
    }
    UnlockDisplay(display);
    return found;
}

struct ServerKeyRecording::Hook {
    Window window = 0;
    WireToEvent press = nullptr;  // the conversions of key events that the hook wraps
    WireToEvent release = nullptr;
    DroppedKeys dropped;
    XExtData* entry = nullptr;  // on the display's list of extension data
};

namespace {

// Xlib frees the entries still listed when the display closes, after calling
// this; the hook they point to is the recording's own.
int keep_hook(XExtData* /*entry*/) { return 0; }

// The hook on `display`, found by its entry's free function. The caller holds
// the display's lock, as Xlib does while it converts events.
ServerKeyRecording::Hook* hook_of(Display* display) {
    XEDataObject object{};
    object.display = display;
    for (XExtData* entry = *XEHeadOfExtensionList(object); entry; entry = entry->next) {
        if (entry->free_private == keep_hook) return reinterpret_cast<ServerKeyRecording::Hook*>(entry->private_data);
    }
    return nullptr;
}

// Xlib's conversion of a key event read from the server: the conversion it had
// before, then the event is recorded when it is the window's.
Bool record_key_event(Display* display, XEvent* event, xEvent* wire) {
    ServerKeyRecording::Hook* hook = hook_of(display);
    const bool press = (wire->u.u.type & 0x7f) == KeyPress;
    // The hook is listed before the conversion is set and taken off after it is
    // set back, so it is always found; Xlib's own conversion is the fallback.
    const WireToEvent convert = !hook ? _XWireToEvent : press ? hook->press : hook->release;
    const Bool queued = convert(display, event, wire);
    if (hook && queued && event->xkey.window == hook->window) {
        hook->dropped.read(ServerKeyEvent{.scancode = event->xkey.keycode, .press = press, .time = event->xkey.time});
    }
    return queued;
}

}  // namespace

ServerKeyRecording::ServerKeyRecording(Display* display, Window window, std::unordered_map<std::uint32_t, Key> keys)
    : display_(display) {
    if (!display || !has_input_context(display, window)) return;
    // An extension of Xlib's own, for a number that no other entry on the list has.
    const XExtCodes* codes = XAddExtension(display);
    auto* entry = static_cast<XExtData*>(std::calloc(1, sizeof(XExtData)));
    if (!codes || !entry) {
        std::free(entry);
        return;
    }
    hook_ = std::make_unique<Hook>(Hook{.window = window, .press = nullptr, .release = nullptr,
                                        .dropped = DroppedKeys(std::move(keys)), .entry = entry});
    entry->number = codes->extension;
    entry->free_private = keep_hook;
    entry->private_data = reinterpret_cast<XPointer>(hook_.get());
    XEDataObject object{};
    object.display = display;
    LockDisplay(display);
    XAddToExtensionList(XEHeadOfExtensionList(object), entry);
    UnlockDisplay(display);
    hook_->press = XESetWireToEvent(display, KeyPress, record_key_event);
    hook_->release = XESetWireToEvent(display, KeyRelease, record_key_event);
}

ServerKeyRecording::~ServerKeyRecording() {
    if (!hook_) return;
    XESetWireToEvent(display_, KeyPress, hook_->press);
    XESetWireToEvent(display_, KeyRelease, hook_->release);
    XEDataObject object{};
    object.display = display_;
    LockDisplay(display_);
    for (XExtData** link = XEHeadOfExtensionList(object); *link; link = &(*link)->next) {
        if (*link == hook_->entry) {
            *link = hook_->entry->next;
            break;
        }
    }
    UnlockDisplay(display_);
    std::free(hook_->entry);
}

DroppedKeys* ServerKeyRecording::dropped() const { return hook_ ? &hook_->dropped : nullptr; }

}  // namespace kelvanto

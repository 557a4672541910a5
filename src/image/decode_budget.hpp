#pragma once
// The memory that picture decodes may hold at once, for the whole process: the
// print, the preview's decodes of local files and its download workers all
// decode through one budget. A decode takes its share as soon as its header
// tells how much it will hold (its pixels, its library's working memory, the
// grey bitmap its caller makes of it) and gives it back when it is done, so a
// document naming many large pictures costs the memory of the few that fit
// beside each other, not of all of them at once.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_io.hpp"

namespace kelvanto {

// The text of a decode, or a download, given up by its caller
// (DecodeControl::cancelled, DownloadSettings::cancelled).
inline constexpr std::string_view DECODE_CANCELLED = "cancelled";

// What the caller of a decode says about it, beside the memory it will hold.
struct DecodeControl {
    // Asked once the file a local source names is open, before anything of it is
    // read, with the stamp of what was opened (from its descriptor): a text
    // refuses the load with that text. A job uses it to know a picture by the
    // file actually read, not by a look at its name taken before, which another
    // process may have changed since. Never asked for a download. Empty: any file.
    std::function<std::optional<std::string>(const FileStamp& file)> opened{};
    // Asked once the header tells the picture's size, before anything is held
    // or decoded: a text refuses the decode with that text. A job uses it to
    // bound what all its pictures decode together, and to learn the sizes of its
    // sources. Empty: every size.
    std::function<std::optional<std::string>(std::uint32_t width, std::uint32_t height)> admit;
    // Asked while the decode waits for room, and as it decodes (between rows or
    // bands, from the libraries' progress hooks and read callbacks): true stops
    // it with DECODE_CANCELLED, and what it held is given back. It must be quick
    // and safe from any thread. Empty: never.
    std::function<bool()> cancelled;
    // A decode on a worker thread, which nobody waits for on screen. Such a
    // decode yields to one that has waited long, and to every decode of a
    // window's own thread or of a print that waits (DecodeBudget::hold).
    bool background = false;

    bool stopped() const { return cancelled && cancelled(); }
};

class DecodeBudget {
public:
    explicit DecodeBudget(std::uint64_t capacity);
    DecodeBudget(const DecodeBudget&) = delete;
    DecodeBudget& operator=(const DecodeBudget&) = delete;

    // A share of the budget, given back when the last copy of it ends.
    class Hold {
    public:
        Hold() = default;
        std::uint64_t bytes() const;
        // A share says nothing of the picture it was taken for.
        bool operator==(const Hold&) const { return true; }

    private:
        friend class DecodeBudget;
        struct Share;
        explicit Hold(std::shared_ptr<Share> share) : share_(std::move(share)) {}
        std::shared_ptr<Share> share_;
    };

    // Holds `bytes` once they fit beside what the decodes in flight hold. A
    // request that fits in what is free is served at once, whatever waits
    // before it; one that does not fit waits for room. Two kinds of waiting
    // request keep their room from others:
    // - a request of a window's own thread or of a print (not background) keeps
    //   it from every background request from the moment it waits, so that the
    //   preview's workers never take the room it waits for: it waits only for
    //   the decodes in flight;
    // - so that a large request is not passed for ever by smaller ones, one that
    //   has been passed STARVING_AFTER_PASSES times keeps it from every later
    //   request of its kind and from background ones.
    // Every decode in flight ends by itself (each format bounds its work, and a
    // given-up one stops), so every wait ends.
    // Errors: DECODE_CANCELLED when `control` gives the decode up before or while
    // it waits; more than the whole budget could never fit, and fails at once
    // with "the picture needs {n} MiB of memory to decode, more than the {m} MiB
    // that pictures may use at once; use a smaller picture".
    std::expected<Hold, std::string> hold(std::uint64_t bytes, const DecodeControl& control = {});

    static constexpr unsigned STARVING_AFTER_PASSES = 8;

    std::uint64_t capacity() const { return capacity_; }
    // What the holds alive now hold together, the most they ever held at once,
    // how many requests wait for room now, and how many were served so far (one
    // a decode).
    std::uint64_t held() const;
    std::uint64_t peak() const;
    std::uint64_t waiting() const;
    std::uint64_t served() const;

private:
    struct Waiter {
        std::uint64_t bytes = 0;
        bool background = false;
        unsigned passes = 0;  // requests served while this one waited before them
    };
    void give_back(std::uint64_t bytes);
    // Whether the waiter at `at` in waiters_ may take its share now; called with the lock held.
    bool may_take(std::size_t at) const;

    const std::uint64_t capacity_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::uint64_t held_ = 0;
    std::uint64_t peak_ = 0;
    std::uint64_t served_ = 0;
    std::vector<Waiter*> waiters_;  // the requests waiting, in the order they came
};

// The budget of the process: the decoding limit of one picture and an eighth
// more for its library's buffers and the grey bitmap made of it. Created on
// first use and never destroyed: a preview worker left running when the
// process ends may still be decoding.
DecodeBudget& decode_budget();

// A decode inside one call of a library that cannot be given up (stb_image's,
// qoi.h's) and touches nothing but the memory it allocates, counted for as long
// as the call lasts: a program that ends need not wait for it, as nothing it
// uses is torn down at exit (see wait_for_fetch_workers).
class UnstoppableCall {
public:
    UnstoppableCall();
    ~UnstoppableCall();
    UnstoppableCall(const UnstoppableCall&) = delete;
    UnstoppableCall& operator=(const UnstoppableCall&) = delete;

    // How many such calls are under way in the process.
    static std::size_t under_way();
    // From now on the calls of the calling thread are also counted in `tally`
    // (one for the thread while it is inside any), so that threads of one kind,
    // a pool's workers, can tell how many of theirs are inside such a call,
    // whatever other threads do. Null: no longer.
    static void tally_this_thread(std::atomic<std::size_t>* tally);
};

// What a decode asks of a budget beside its own memory.
struct DecodeRequest {
    DecodeBudget* budget = nullptr;  // none: decode_budget()
    // The bytes the caller makes of the picture while the decode still holds
    // its share (the grey bitmap at the size it is shown), by the picture's
    // width and height; none: nothing.
    std::function<std::uint64_t(std::uint32_t, std::uint32_t)> output_bytes;
    // Its caller's bound, its cancel and its kind.
    DecodeControl control;

    // Whether the decode has been given up; decoders ask between rows or bands.
    bool stopped() const { return control.stopped(); }
};

// The share one decode takes once its header is read, for a picture of
// width x height pixels of `channels` samples of `bytes_per_sample` bytes held
// whole, `working_bytes` of its library's own beside them, and the request's
// output. Refuses first what may not be decoded at all (check_decode_limit:
// NO_PIXELS, the decoding limit), then what the request's control does not
// admit; then waits on the budget as `hold` does.
// `held_pixels` false: the pixels are only walked row by row (the bytes of the
// rows are part of `working_bytes`), and only their size is checked.
std::expected<DecodeBudget::Hold, std::string> hold_for_decode(const DecodeRequest& request, std::uint64_t width,
                                                               std::uint64_t height, unsigned channels,
                                                               unsigned bytes_per_sample, std::uint64_t working_bytes,
                                                               bool held_pixels = true);

// The two halves of hold_for_decode, for a decoder that learns more of what its
// library will hold after the refusals are asked: the share's bytes, refused as
// hold_for_decode refuses them (the budget's refusal of more than it could
// ever hold included) but neither held nor waited for; then the holding of
// those bytes, with whatever the decoder adds to them.
std::expected<std::uint64_t, std::string> decode_share(const DecodeRequest& request, std::uint64_t width,
                                                       std::uint64_t height, unsigned channels,
                                                       unsigned bytes_per_sample, std::uint64_t working_bytes,
                                                       bool held_pixels = true);
std::expected<DecodeBudget::Hold, std::string> hold_share(const DecodeRequest& request, std::uint64_t bytes);

}  // namespace kelvanto

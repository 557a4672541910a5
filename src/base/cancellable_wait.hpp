#pragma once
// A wait on a condition variable that its caller may also give up. The
// condition is signalled by whoever changes it; the question whether to give
// up is not (it belongs to another part of the program, a closed window or a
// dropped fetch), so it is asked a few times a second, outside the lock, since
// answering it may take locks of its own.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace kelvanto {

// How often a wait asks whether it is given up.
inline constexpr std::chrono::milliseconds GIVE_UP_POLL{20};

// Waits, `lock` held on entry and on return, until `done()`: true. False when
// `given_up()` said so first; empty, it never does. Should `given_up()` throw,
// the exception leaves with `lock` held again.
template <typename Done>
bool wait_unless_given_up(std::condition_variable& changed, std::unique_lock<std::mutex>& lock, Done done,
                          const std::function<bool()>& given_up) {
    if (!given_up) {
        changed.wait(lock, done);
        return true;
    }
    while (!done()) {
        changed.wait_for(lock, GIVE_UP_POLL);
        if (done()) break;
        bool stop = false;
        {
            lock.unlock();
            struct Relock {
                std::unique_lock<std::mutex>& lock;
                ~Relock() { lock.lock(); }
            } relock{lock};
            stop = given_up();
        }
        if (stop && !done()) return false;
    }
    return true;
}

}  // namespace kelvanto

#pragma once
// Programs run where /proc cannot be read, so neither can /proc/self/exe: in a
// mount namespace of their own, inside a user namespace of their own (no privilege
// needed), an empty file system covers /proc. The machine's own /proc is untouched.

#include <string>
#include <vector>

namespace kelvanto::testing {

// The command line that runs `command` (its program by path or by name) so.
std::vector<std::string> without_proc(const std::vector<std::string>& command);

// Whether such namespaces can be made here (a system may turn user namespaces off).
bool can_run_without_proc();

// `output` without the notes a sanitizer writes when it cannot read /proc (it
// cannot read its options, name the program, see the stack's bounds, or list the
// threads for the leak checker, which then fails and ends the process with 1):
// the lines that begin "==PID==". A sanitizer's report of a fault still shows in
// its other lines (the frames, "SUMMARY: ...").
std::string without_sanitizer_proc_notes(const std::string& output);

}  // namespace kelvanto::testing

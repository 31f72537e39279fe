// Running a shell command in a test (a real client or reader) and capturing what it prints.
#pragma once

#include <string>

namespace zz::test {

// Runs a shell command, its stderr joined to stdout unless it redirects it itself; returns its
// exit status (-1: no status).
int RunCommand(const std::string& command, std::string& output);

// The text in single quotes for the shell (the paths of the tests hold no quote).
std::string Quoted(const std::string& text);

} // namespace zz::test

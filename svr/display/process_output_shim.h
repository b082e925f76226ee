// shim: remove when the platform layer can start a program with its output on
// a pipe (platform::StartProcess with captured standard output).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

// Starts program (a "X.exe" that does not exist starts "X", as the platform
// layer does) with args in workDir, without a shell, its standard output and
// error on a pipe of which this process keeps only the read end. Reads until
// the program closes its output, maxBytes arrived or timeout passed; a program
// still running then is ended. false when it could not be started.
bool RunProgramForOutput(const std::filesystem::path& program, const std::vector<std::string>& args,
                         const std::filesystem::path& workDir, std::size_t maxBytes,
                         std::chrono::milliseconds timeout, std::string& output);

// The game as an operating-system process: starting it, and waiting for it to end.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mg/base/async.hpp"
#include "mg/base/error.hpp"

namespace mg::launcher {

struct GameCommand {
  std::filesystem::path program;
  std::filesystem::path working_dir;
  std::vector<std::string> args;
};

// A started child process. Nothing is closed or killed when it goes: the game outlives it.
struct GameProcess {
  pid_t pid = 0;
};

// The exit status as the page sees it: the exit code, or nothing for a process ended by a signal
// (or one whose wait failed).
using ExitCode = std::optional<std::int32_t>;

// Gives the owner the right to execute `program` (installed files carry no mode bits). Failures
// are left for the start to report.
void make_executable(const std::filesystem::path& program);

// Starts the program in its working folder with the launcher's environment and standard
// streams; nothing else of the launcher's (sockets, files) reaches the game. The error names the
// program.
Result<GameProcess> start_game_process(const GameCommand& command);

// Blocks until the process has ended and reaps it.
ExitCode wait_for_exit(GameProcess process);

// Waits for the end of the process on the runtime, without a thread of its own (a descriptor
// that becomes readable when the process ends), and reaps it. Fails when no such descriptor can
// be had.
Task<Result<ExitCode>> wait_for_exit_async(GameProcess process);

}  // namespace mg::launcher

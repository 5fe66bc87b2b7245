#pragma once
// Set-up's part for single-frame runs that a dying process left billed: each charge its journal still holds is
// settled once. A run whose candidate row names the charge delivered it, and the bill stands; any other run was
// interrupted: its task, when still "generating", fails with the interruption text, and a named charge is marked
// owed. The journal keeps no log-in: the refund waits for the next run command that hands one over (set-up never
// waits on the network).
#include "core_state/core.hpp"

namespace marlix::single_frame {

inline constexpr const char* kInterruptedRunText = "应用重启导致任务中断";

// Never fails: an entry whose task cannot be settled now stays for the next start.
void recover_interrupted_billed_runs(Core& core);

// After the charges: every task still "generating" had its run die with the process (one on the server route, which
// bills on the server's side, or one killed before its billing): it fails with the interruption text too. Never
// fails: a task the store cannot change now is failed by the next start.
void fail_interrupted_tasks(Core& core);

}  // namespace marlix::single_frame

#pragma once
// The run record: one small file per run of the launcher, "runs/<pid>-<start>.json"
// below the data directory, named after the launcher's own pid and start time
// and holding the owner marks of the backend and the runtime server it
// started. It is written before each of them is spawned and removed at the
// end of the orderly stop, so one whose launcher is gone tells a later start
// what an abnormal end left running.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/app_state.h"
#include "platform/result.h"
#include "platform/sysinfo.h"

namespace larkspur {

// "runs" below the data directory.
std::filesystem::path runs_dir();

enum class ChildRole { Backend, Runtime };

// A new owner mark (new_owner_mark) for the backend or the runtime about to
// be spawned, recorded first: this run's record is written whole with it. A
// record that cannot be written is logged and start-up goes on; a mark that
// cannot be drawn is the failure.
Result<std::string> draw_child_mark(App& app, ChildRole role);

// Removes this run's record; the marks stay known, so that a child started
// later still gets recorded.
void remove_run_record(App& app);

// What a record holds.
struct RecordedRun {
  ProcessIdentity launcher;
  ChildMarks marks;
};

std::string run_record_text(const RecordedRun& run);
// The record, or why it cannot be used: not JSON, no launcher, a mark that
// is not an owner mark.
Result<RecordedRun> parse_run_record(std::string_view text);

// For every record whose launcher is gone: stops what carries its marks
// (each with everything below it), logs how many processes of which run were
// stopped, and removes the record. A record whose launcher still runs is left
// alone; one that cannot be read is removed with a log line.
void stop_left_runs();

}  // namespace larkspur

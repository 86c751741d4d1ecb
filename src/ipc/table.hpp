#pragma once
// The command table: every command pages may call, one row each, contributed by
// the module that owns the command. The grant check and the dispatcher both read
// it, so adding a command is adding one row.

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "ipc/call.hpp"
#include "os/result.hpp"

namespace vuro::ipc {

// Where a command's handler runs.
enum class Runs {
  Inline,  // at once on the main thread, where the channel hands calls over
  Task,    // on the task pool; the main thread never waits for it
};

// Decodes the call's own arguments and answers through reply exactly once.
using Handler = std::function<void(const Call& call, Reply& reply)>;

// The part of a Runs::Task command that runs on the task pool. Quitting does not
// wait for it, so it holds copies of what it uses and never reaches back into the
// program's state.
using Work = std::function<void(Reply& reply)>;
// A Runs::Task command's start on the main thread: reads the call and the
// program's state and returns the work, or answers itself and returns nothing.
// The call is the start's to take from: a large body moves into the work, uncopied.
using TaskStart = std::function<Work(Call& call, Reply& reply)>;

// The largest JSON arguments of a command whose row names no other bound: paths,
// names, ids and settings take a few KiB at most.
inline constexpr size_t kMaxArgs = size_t{64} << 10;

// Which pages may call a row. Only ever the main window's top frame; the grant
// check (grants.hpp) reads this.
enum class Callers {
  BuiltIn,             // the built-in pages alone (the launcher): capability "main-launcher"
  BuiltInAndDeckHost,  // the built-in pages and the deck host's pages (the dashboard): "main-dashboard"
};

// One command: its name, who may call it, and how it runs. Rows are written with
// designated initialisers, for instance
//   {.name = "offline_list", .callers = Callers::BuiltInAndDeckHost, .runs = Runs::Inline, .handler = ...}
// Its permission identifiers are "allow-"/"deny-" and the name with "-" for "_".
struct Row {
  std::string_view name;  // "offline_put"
  Callers callers;
  Runs runs;
  Handler handler = {};  // Runs::Inline
  TaskStart start = {};  // Runs::Task, instead of a handler
  // The largest JSON arguments, in bytes (a raw body has the channel's own cap).
  size_t max_args = kMaxArgs;
};

// Why these rows cannot form a table: a name that is empty, longer than a call
// may carry or not lower-case words joined by "_", a bound of JSON arguments
// past what a call may carry (desktop::kMaxCallArgs), no handler (a start for Runs::Task) or both, or a name
// used twice.
[[nodiscard]] Result<void> check_rows(const std::vector<Row>& rows);

class Table {
 public:
  // Rows that fail check_rows are a programming error: the process ends at start.
  explicit Table(std::vector<Row> rows);

  // The row of a command name (compared whole and case-sensitively), or nullptr.
  [[nodiscard]] const Row* find(std::string_view name) const;
  // Every row, ordered by name.
  [[nodiscard]] const std::vector<Row>& rows() const { return rows_; }

 private:
  std::vector<Row> rows_;
};

}  // namespace vuro::ipc

/*
 * Validates the command rows and keeps them sorted by name. check_rows rejects a bad set of rows,
 * and the constructor aborts the process if it does; otherwise it sorts the rows so that find can
 * binary-search by name.
 */
#include "ipc/table.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>

#include "desktop/desktop.hpp"
#include "os/log.hpp"

namespace vuro::ipc {
namespace {

// Accepts only lower-case letters and "_", and no "_" at either end: "offline_put" passes, "_put"
// and "Put" fail.
bool well_formed_name(std::string_view name) {
  if (name.empty() || name.front() == '_' || name.back() == '_') return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

}  // namespace

Result<void> check_rows(const std::vector<Row>& rows) {
  // Views into rows' names; a failed insert means the name was already seen.
  std::set<std::string_view> names;
  for (const Row& row : rows) {
    const std::string name(row.name);
    if (!well_formed_name(row.name) || row.name.size() > desktop::kMaxCommandName)
      return fail("command row \"" + name + "\": not a command name");
    if (row.max_args > desktop::kMaxCallArgs)
      return fail("command row \"" + name + "\": arguments past what a page may send");
    const bool task = row.runs == Runs::Task;
    // A Task row needs a start and no handler; an Inline row needs a handler and no start.
    if (task ? !row.start : !row.handler) return fail("command row \"" + name + "\": no handler");
    if (task ? bool(row.handler) : bool(row.start))
      return fail("command row \"" + name + "\": a handler and a start; a row runs one way");
    if (!names.insert(row.name).second) return fail("command row \"" + name + "\": listed twice");
  }
  return {};
}

Table::Table(std::vector<Row> rows) : rows_(std::move(rows)) {
  if (auto checked = check_rows(rows_); !checked) {
    log::err_line("the command table is broken: " + checked.message());
    std::abort();
  }
  // find's lower_bound depends on this ordering by name.
  std::sort(rows_.begin(), rows_.end(), [](const Row& a, const Row& b) { return a.name < b.name; });
}

const Row* Table::find(std::string_view name) const {
  auto it = std::lower_bound(rows_.begin(), rows_.end(), name,
                             [](const Row& row, std::string_view wanted) { return row.name < wanted; });
  // lower_bound gives the first row not less than name, so an exact match is still checked.
  if (it == rows_.end() || it->name != name) return nullptr;
  return &*it;
}

}  // namespace vuro::ipc

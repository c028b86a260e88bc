#include "embed/interpreter_parts.h"

#include <deque>
#include <string>
#include <vector>

namespace vivireve {
namespace {

struct BuiltinRow {
  std::string name;
  PyModuleInitFunction init;
};

// A table in CPython's layout whose names it owns.
struct OwnedInittab {
  std::deque<std::string> names; // stable addresses for the rows' name pointers
  std::vector<struct _inittab> rows;
};

struct BuiltinTables {
  std::optional<std::vector<BuiltinRow>> initial; // CPython's rows at the first construction
  std::optional<OwnedInittab> active;             // what PyImport_Inittab points at
};

// CPython may read PyImport_Inittab up to the process's end, so the table
// lives as long as the process.
BuiltinTables& tables() {
  static NoDestroy<BuiltinTables> state;
  return *state;
}

std::vector<BuiltinRow> copy_current_rows() {
  std::vector<BuiltinRow> rows;
  for (const struct _inittab* row = PyImport_Inittab; row->name != nullptr; ++row) {
    rows.push_back({row->name, row->initfunc});
  }
  return rows;
}

void append_row(OwnedInittab& table, std::string name, PyModuleInitFunction init) {
  const std::string& stored = table.names.emplace_back(std::move(name));
  table.rows.push_back({stored.c_str(), init});
}

} // namespace

void install_builtin_module_table(PyModuleInitFunction importer_init,
                                  const std::optional<std::vector<BuiltinModuleEntry>>& added) {
  BuiltinTables& state = tables();
  if (!state.initial) state.initial = copy_current_rows();

  OwnedInittab fresh;
  for (const BuiltinRow& row : *state.initial)
    append_row(fresh, row.name, row.init);
  if (importer_init != nullptr) append_row(fresh, "vivireve_deredizi", importer_init);
  if (added) {
    for (const BuiltinModuleEntry& entry : *added)
      append_row(fresh, entry.name, entry.init);
  }
  fresh.rows.push_back({nullptr, nullptr});

  // Point CPython at the new table before the old one goes.
  std::optional<OwnedInittab> previous = std::exchange(state.active, std::move(fresh));
  PyImport_Inittab = state.active->rows.data();
}

} // namespace vivireve

// Table handles shared by statements, and the open-file budget with its
// eviction rule (see sql/sv_table.h for the slot diagram).
//
// A slot records which table holds how many units and when the table was
// last touched (seconds). Eviction picks the held slot with the oldest last
// use, the first in slot order on equal times, never the catalogue's and
// never the slot given last, and releases its table with reason 1: its
// statements keep their state and reopen the table at their next attach.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>

#include "sql/dbase/dbkindex.h"
#include "sql/sv_table.h"

namespace {

struct SvFileSlot {
  SvTable* table;
  int64_t last_use;
  int64_t first_use;
  int16_t weight;  // -1 free
};

SvFileSlot* g_slots = nullptr;
int g_slot_count = 0;
int g_budget_size = 40;
int g_free_units = 40;
int g_last_given = -1;

bool make_slots() {
  if (g_slots) return true;
  g_slots = static_cast<SvFileSlot*>(sv_zalloc(sizeof(SvFileSlot) * static_cast<size_t>(g_budget_size)));
  if (!g_slots) return false;
  g_slot_count = g_budget_size;
  g_free_units = g_budget_size;
  for (int i = 0; i < g_slot_count; ++i) g_slots[i].weight = -1;
  return true;
}

bool is_tag(const SvTable* t, const char* tag) { return strcmp(t->tag, tag) == 0; }

void set_tag(SvTable* t, const char* tag) {
  memset(t->tag, 0, sizeof t->tag);
  memcpy(t->tag, tag, strlen(tag));
}

void unlink_table(SvTable* t) {
  SvDatabase* db = t->database;
  if (!db) return;
  for (SvTable** p = &db->tables; *p; p = &(*p)->next) {
    if (*p == t) {
      *p = t->next;
      break;
    }
  }
  if (db->catalogue == t) db->catalogue = nullptr;
  if (db->serial == t) db->serial = nullptr;
}

// Closes a handle without looking at its users or tag.
void close_handle(SvTable* t) {
  if (t->database && t != t->database->catalogue) sv_store_log_values(t);
  unlink_table(t);
  sv_free_slot(t->slot);
  if (sv_current_table() == t) sv_set_current_table(nullptr);
  sv_close_data(t);
  sv_set_current_table(nullptr);
}

// The state leaves its table, which closes when it has no users left.
void leave_table(SvStatementState* st) {
  SvTable* t = st->table;
  if (!t) return;
  for (SvUserNode** p = &t->users; *p; p = &(*p)->next) {
    if ((*p)->state == st) {
      SvUserNode* n = *p;
      *p = n->next;
      free(n);
      break;
    }
  }
  st->table = nullptr;
  st->index_checked = 0;
  if (!t->users) sv_close_table(t->database, t);
}

}  // namespace

// ---- budget ---------------------------------------------------------------------------
void sv_set_max_files(int n) {
  if (g_slots) return;  // only before first use
  g_budget_size = n < 40 ? 40 : n > 200 ? 200 : n;
  g_free_units = g_budget_size;
}

int sv_free_units() { return g_free_units; }

void sv_reset_budget() {
  free(g_slots);
  g_slots = nullptr;
  g_slot_count = 0;
  g_budget_size = 40;
  g_free_units = 40;
  g_last_given = -1;
}

int sv_reserve_slot(SvDatabase* requester, int weight) {
  if (!make_slots()) return -1;
  int chosen = -1;
  if (weight <= g_free_units) {
    for (int i = 0; i < g_slot_count; ++i) {
      if (g_slots[i].weight < 0) {
        chosen = i;
        break;
      }
    }
  }
  if (chosen < 0) {
    while (chosen < 0 || g_free_units < weight) {
      int victim = -1;
      for (int i = 0; i < g_slot_count; ++i) {
        const SvFileSlot& s = g_slots[i];
        if (s.weight < 0 || i == g_last_given) continue;
        if (s.table && is_tag(s.table, "SYSTEM")) continue;
        if (victim < 0 || s.last_use < g_slots[victim].last_use) victim = i;
      }
      if (victim < 0) return -1;
      if (g_slots[victim].table) {
        sv_release_table(requester, g_slots[victim].table, 1);
      } else {
        sv_free_slot(victim);
      }
      if (g_free_units >= weight) chosen = victim;
    }
  }
  g_slots[chosen].weight = static_cast<int16_t>(weight);
  g_slots[chosen].table = nullptr;
  g_slots[chosen].last_use = 0;
  g_slots[chosen].first_use = 0;
  g_free_units -= weight;
  g_last_given = chosen;
  return chosen;
}

void sv_free_slot(int slot) {
  if (!g_slots || slot < 0 || slot >= g_slot_count || g_slots[slot].weight < 0) return;
  g_free_units += g_slots[slot].weight;
  g_slots[slot] = SvFileSlot{nullptr, 0, 0, -1};
}

void sv_touch_slot(int slot, SvTable* t) {
  if (!g_slots || slot < 0 || slot >= g_slot_count || g_slots[slot].weight < 0) return;
  SvFileSlot& s = g_slots[slot];
  if (s.table && s.table != t) return;
  const int64_t now = static_cast<int64_t>(time(nullptr));
  s.last_use = now;
  if (!s.table) {
    s.table = t;
    s.first_use = now;
  }
}

// ---- handles -------------------------------------------------------------------------------
SvTable* sv_get_table(SvStatementState* st, SvDatabase* db, const char* name) {
  if (!db || !name) return nullptr;
  SvUserNode* node = nullptr;
  if (st) {
    node = static_cast<SvUserNode*>(sv_zalloc(sizeof(SvUserNode)));
    if (!node) return nullptr;
  }
  SvTable* t = nullptr;
  for (SvTable* it = db->tables; it; it = it->next) {
    if (strcmp(it->name, name) == 0) {
      t = it;
      break;
    }
  }
  if (!t) {
    if (!db->catalogue) sv_open_catalogue(db, 0);
    if (db->catalogue) {
      t = sv_open_table(db, name);
      if (t) {
        t->next = db->tables;
        db->tables = t;
      }
    }
  }
  if (t && node) {
    node->state = st;
    node->next = t->users;
    t->users = node;
    t->database = db;
    st->table = t;
  } else {
    free(node);
  }
  sv_set_current_table(t);
  return t;
}

int sv_attach_table(SvDatabase* db, SvStatementState* st) {
  if (!st || !db) {
    sql_code = SQLERR_INVARGS;
    return -1;
  }
  st->attached = 1;
  if (!st->table) {
    if (st->release_reason == -1) {
      sql_code = SQLERR_TBLNOTFOUND;
    } else if (st->release_reason >= 1 && st->release_reason <= 3 && st->statement) {
      // Opened again: the statement's columns were found in the table as
      // it was then. A table put in its place since with other fields
      // (by another process) fails the statement, which would otherwise
      // read or write its values in fields they were not meant for.
      SvTable* t = sv_get_table(st, db, st->statement->table);
      if (t && st->layout != 0 && sv_table_layout(t) != st->layout) {
        dbk_error(sv_kit(), E4DATA, dbf_path(t->data), "replaced by a table of other fields");
        sv_engine_failure();
        leave_table(st);
        st->release_reason = 1;
      }
    }
  }
  if (!st->table) {
    sv_set_current_table(nullptr);
    return -1;
  }
  // The table's handle is shared: every attach selects the order this
  // statement scans in (its index's tag, or record numbers).
  DbkTag* tag = nullptr;
  if (st->index_no >= 0 && st->index_no < st->table->index_count) {
    DbkIndex* ix = idx_of(st->table->data);
    const char* name = st->table->indexes[st->index_no].tag;
    for (DbkTag* it = ix ? idx_tag_first(ix) : nullptr; it && !tag; it = idx_tag_next(ix, it))
      if (strcasecmp(idx_tag_name(it), name) == 0) tag = it;
  }
  idx_select(st->table->data, tag);
  st->release_reason = 0;
  sv_set_current_table(st->table);
  return 0;
}

void sv_release_table(SvDatabase* requester, SvTable* t, int reason) {
  if (!t) return;
  while (t->users) {
    SvUserNode* n = t->users;
    t->users = n->next;
    n->state->table = nullptr;
    n->state->index_checked = 0;
    n->state->release_reason = static_cast<int16_t>(reason);
    free(n);
  }
  SvDatabase* db = t->database;
  if (db && t == db->serial) {
    db->serial = nullptr;
    set_tag(t, "HSTABLE");
  } else if (db && t == db->catalogue) {
    set_tag(t, "HSTABLE");
    close_handle(t);
    return;
  }
  set_tag(t, "HSTABLE");
  close_handle(t);
  // An evicted table's database that keeps only its system tables open lets
  // them go too.
  if (reason == 1 && db && db != requester && db->catalogue) {
    bool only_system = true;
    for (SvTable* it = db->tables; it; it = it->next)
      if (it != db->catalogue && it != db->serial) only_system = false;
    if (only_system) {
      while (db->tables) {
        SvTable* it = db->tables;
        set_tag(it, "HSTABLE");
        close_handle(it);
      }
    }
  }
}

void sv_close_table(SvDatabase* db, SvTable* t) {
  (void)db;
  if (!t || t->users || !is_tag(t, "HSTABLE")) return;
  close_handle(t);
}

void sv_release_state(SvStatementState* st) {
  if (!st) return;
  free(st->lower_key);
  free(st->upper_key);
  free(st->sorted);
  sql_free_statement(st->statement);
  leave_table(st);
  *st = SvStatementState{};
}

int sv_close_database(SvDatabase* db) {
  if (!db) return 0;
  while (db->tables) {
    SvTable* t = db->tables;
    while (t->users) {  // states keep no dangling table
      SvUserNode* n = t->users;
      t->users = n->next;
      n->state->table = nullptr;
      n->state->index_checked = 0;
      free(n);
    }
    // Locks are given back before the files close: another database of
    // this process may share a file (and its lock).
    if (t->data && dbf_release(t->data) < 0) sv_lost_write(db, t);
    set_tag(t, "HSTABLE");
    close_handle(t);
  }
  // The scope the close ran in (that of the last connection's close) ends
  // with the database: its locks went with the files, and its one wait
  // ends here, so that a later lock does not share a wait that has run.
  int rc = 0;
  if (db->locks.depth > 0) {
    db->locks.depth = 1;
    rc = sv_lock_leave(db);
    if (sv_report_lost_notes(db) != 0) rc = -1;
  } else {
    rc = sv_report_lost_notes(db);  // closed outside any scope
  }
  db->locks = SvLockScope{};
  SvDatabase** p = nullptr;
  SvDatabase* head = sv_database_list();
  if (head == db) {
    sv_set_database_list(db->next);
  } else {
    for (SvDatabase* it = head; it; it = it->next) {
      if (it->next == db) {
        p = &it->next;
        break;
      }
    }
    if (p) *p = db->next;
  }
  free(db);
  sv_set_current_table(nullptr);
  return rc;
}

// Service routines of the table generator: fatal ends and warnings by
// message key, zero-filled allocation that ends the run when memory runs
// out, and the domain list the driver keeps for the run.
//
// tabmill_fatal ends the configuration database connection before it ends
// the process: it puts every file the run changed back as it was (the
// run's change set), then gives the database back as it found it
// (cd_give_back, then tabmill_close_files). Only when a changed file could
// not be put back are the tag addresses given so far kept, since that file
// depends on them.
#pragma once

#include <cstddef>

// The longest domain name the run-time takes: the kernel's domain records,
// the run-time manager's KXDOMAIN and the 16-byte name fields of the table
// files hold 15 characters and their end. Every buffer of the generator
// that reads a domain name from the configuration database is wider than
// any text column (TG_DOMAIN_TEXT_SIZE), so that a longer name is seen
// whole and refused by name, never cut until it fits.
constexpr size_t TG_DOMAIN_NAME_MAX = 15;
constexpr size_t TG_DOMAIN_TEXT_SIZE = 256;

// One entry of the domain list: a DOMAIN row, or the closing zero entry that
// stands for the application level. The names are read whole (the driver
// refuses one longer than TG_DOMAIN_NAME_MAX before anything is written).
struct DomainEntry {
  char parent[TG_DOMAIN_TEXT_SIZE];
  char name[TG_DOMAIN_TEXT_SIZE];
};

[[noreturn]] void tabmill_fatal(const char* key, const char* arg);
// Called by tabmill_fatal before it ends the run (null: none); the record
// writers discard their open outputs with it.
void tabmill_set_fatal_hook(void (*hook)());
void tabmill_warning(const char* key, const char* arg);
// Closes every descriptor above standard error (the output streams are
// flushed first). Called last by a run that gave the configuration
// database back: the connection it left unclosed holds the files the run
// opened, and the process's end finds descriptors free again however few
// the run had (its exit handlers may need some: a sanitizer build checks
// the type of each static object it destroys through a pipe). Nothing of
// the connection reaches the files after it.
void tabmill_close_files();
void* tabmill_alloc(size_t size);

// Step failures. A step is one table file of the build list (or the
// dependency check, or the object tables): a failure inside it (a database
// error other than "no row found", a value that does not fit its field, a
// tag that got no address) is printed at once with its key, and the step
// then writes nothing, so its old table files stay as they were. The run
// goes on with the next step and ends with exit code 1.
void tabmill_step_error(const char* key, const char* arg);
// The same for a message already printed by its caller.
void tabmill_step_failed();
// Failures since the last tabmill_step_begin, and since the start of the run.
int tabmill_step_errors();
int tabmill_run_errors();
void tabmill_step_begin();
// Counts the steps begun; tells one step from the next.
int tabmill_step_number();

// Outputs of the run other than table files (a drawing with its run-time
// copies) that it leaves unwritten for a reason of its own: each is named
// by its caller when met; the run ends with exit code 1 and says how many.
void tabmill_output_failed();
int tabmill_output_failures();

// Table files the run changed (put in place with new content, or removed):
// counted by the writers; a run that changed none can still give the
// configuration database back as it found it.
void tabmill_note_change();
int tabmill_changes();

// The run's change set (common/base/atomicfile: afile_changes_open): every
// file the run puts in place or removes, from the first to the last, keeps
// the file it replaces until the run ends, so that a run that fails puts
// every one back. tabmill_files_open: 0, or -1 (reported). tabmill_files_undo
// puts them back, each named when it could not be (the count of those; the
// changes counted by tabmill_note_change are then forgotten when all went
// back). tabmill_files_close keeps the run's files and forgets the old ones.
int tabmill_files_open();
int tabmill_files_undo();
void tabmill_files_close();

// Tags of configuration table records that got no address: each name is
// kept once (in the order met) for the summary line at the end of the run.
// With no_address_fails set (tabmill sets it) such a tag also fails its
// step, so that the table file keeps its old content and the run ends with
// exit code 1; without it the record is written with the unassigned address
// and the step goes on.
void tabmill_set_no_address_fails(int on);
void tabmill_no_address(const char* name);
// The same for a name the tables give that the tag table (OBJECT) has no
// row for: a tag in no table, kept apart from those that got no address.
void tabmill_no_tag(const char* name);
// Both kinds together.
int tabmill_no_address_count();
// Prints the summary lines on standard error: the tags that got no address
// (key "NOADDRSUM": the count and the names), then the tags in no table
// (key "NOTAGSUM"), each when there is any such tag.
void tabmill_no_address_summary();

// The domain list of the run (count includes the closing entry); the
// driver sets it after get_all_domains. Null list: no domains known.
void tabmill_set_domains(DomainEntry* list, int count);
// Entry i of the domain list, or none outside it.
const DomainEntry* tabmill_domain(int i);
// The parent name of the domain (case ignored; the closing entry is not
// searched), or none when there is no such entry or its parent is empty.
const char* domain_parent(const char* name);

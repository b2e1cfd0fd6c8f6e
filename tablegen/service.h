// Service routines of the table generator: fatal ends and warnings by
// message key, zero-filled allocation that ends the run when memory runs
// out, and the domain list the driver keeps for the run.
//
// tabmill_fatal commits and closes the configuration database connection
// before it ends the process, so the tag addresses given so far are kept.
#pragma once

#include <cstddef>

// One entry of the domain list: a DOMAIN row, or the closing zero entry that
// stands for the application level.
struct DomainEntry {
  char parent[17];
  char name[17];
};

[[noreturn]] void tabmill_fatal(const char* key, const char* arg);
// Called by tabmill_fatal before it ends the run (null: none); the record
// writers discard their open outputs with it.
void tabmill_set_fatal_hook(void (*hook)());
void tabmill_warning(const char* key, const char* arg);
void* tabmill_alloc(size_t size);

// The domain list of the run (count includes the closing entry); the
// driver sets it after get_all_domains. Null list: no domains known.
void tabmill_set_domains(DomainEntry* list, int count);
// Entry i of the domain list, or none outside it.
const DomainEntry* tabmill_domain(int i);
// The parent name of the domain (case ignored; the closing entry is not
// searched), or none when there is no such entry or its parent is empty.
const char* domain_parent(const char* name);

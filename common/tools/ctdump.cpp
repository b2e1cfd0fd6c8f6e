// ctdump: prints configuration table files: the file header, the index,
// then every table's header block and records.  Records of the known
// application tables (by file name: sys, domain, type, global, object,
// defval, with the matching record size) are shown as decoded fields,
// anything else as hex.
//
//   ctdump <file>...
//
// Exit code 0 when every file was read, 1 otherwise (each failure also said
// in words), 2 for a bad command line.  Tag ids are shown as
// segment:offset in decimal ("%04d:%04d"), the notation lansend uses too.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/base/progopt.h"
#include "common/ct/apptables.h"
#include "common/ct/ct.h"
#include "common/ct/objtable.h"
#include "common/msg/msg.h"

namespace {

enum Kind { K_NONE, K_SYS, K_DOMAIN, K_TYPE, K_GLOBAL, K_OBJECT, K_DEFVAL };

Kind kind_of(const char* path) {
  const char* base = strrchr(path, '/');
  base = base ? base + 1 : path;
  std::string b;
  for (const char* p = base; *p && *p != '.'; ++p)
    b += static_cast<char>(tolower(static_cast<unsigned char>(*p)));
  if (b == "sys") return K_SYS;
  if (b == "domain") return K_DOMAIN;
  if (b == "type") return K_TYPE;
  if (b == "global") return K_GLOBAL;
  if (b == "object") return K_OBJECT;
  if (b == "defval") return K_DEFVAL;
  return K_NONE;
}

uint32_t size_of(Kind k) {
  switch (k) {
    case K_SYS: return SYS_TASK_RECORD_SIZE;
    case K_DOMAIN: return DOMAIN_RECORD_SIZE;
    case K_TYPE: return TYPE_CT_RECORD_SIZE;
    case K_GLOBAL: return GLOBAL_CT_RECORD_SIZE;
    case K_OBJECT: return OBJECT_RECORD_SIZE;
    case K_DEFVAL: return DEFVAL_RECORD_SIZE;
    default: return 0;
  }
}

std::string id(uint32_t t) {
  char b[24];
  snprintf(b, sizeof b, "%04d:%04d", ct_tag_segment(t), ct_tag_offset(t));
  return b;
}

void hex(const uint8_t* p, size_t n, const char* indent) {
  for (size_t i = 0; i < n; i += 16) {
    printf("%s%06zx ", indent, i);
    for (size_t k = 0; k < 16; ++k) {
      if (i + k < n)
        printf(" %02x", p[i + k]);
      else
        printf("   ");
    }
    printf("  ");
    for (size_t k = 0; k < 16 && i + k < n; ++k)
      putchar(isprint(p[i + k]) ? p[i + k] : '.');
    putchar('\n');
  }
}

void show(Kind k, uint32_t index, const uint8_t* p) {
  switch (k) {
    case K_SYS: {
      SysTaskRecord r;
      sys_task_decode(&r, p);
      printf("  [%u] name=\"%s\" flags=\"%s\" order=%u priority=%u desc=\"%s\"\n", index, r.name,
             r.flags, r.start_order, r.priority, r.description);
      printf("       program=\"%s\" args=\"%s\" apppath=\"%s\" progpath=\"%s\"\n", r.program,
             r.arguments, r.app_path, r.program_path);
      printf("       command=%s status=%s message=%s stattext=%s nametag=%s desctag=%s\n",
             id(r.command_tag).c_str(), id(r.status_tag).c_str(), id(r.message_tag).c_str(),
             id(r.status_text_tag).c_str(), id(r.name_tag).c_str(),
             id(r.description_tag).c_str());
      break;
    }
    case K_DOMAIN: {
      DomainRecord r;
      domain_record_decode(&r, p);
      printf("  [%u] domain=\"%s\" parent=\"%s\" instances=%u\n", index, r.name, r.parent,
             r.instances);
      break;
    }
    case K_TYPE: {
      TypeCtRecord r;
      type_ct_decode(&r, p);
      printf("  [%u] logical=%u type=%u size=%u tags=%u domain=\"%s\"\n", index, r.logical_type,
             r.type_number, r.value_size, r.tag_count, r.domain);
      break;
    }
    case K_GLOBAL: {
      GlobalCtRecord r;
      global_ct_decode(&r, p);
      printf("  [%u] global=%u tag=%s\n", index, r.number, id(r.tag_id).c_str());
      break;
    }
    case K_OBJECT: {
      ObjectRecord r;
      object_record_decode(&r, p);
      printf("  [%u] %s %04d:%04d domain=\"%s\" type=\"%s\" dim=\"%s\" flags=\"%s\" persist=%u "
             "chgbits=%u desc=\"%s\"\n",
             index, r.name, r.segment, r.offset, r.domain, r.type, r.dimensions, r.flags,
             r.persistence, r.change_bits, r.description);
      break;
    }
    case K_DEFVAL: {
      DefvalRecord r;
      defval_record_decode(&r, p);
      printf("  [%u] tag=%04d:%04d msglen=%u elements=%u value:\n", index, r.segment, r.offset,
             r.message_length, r.element_count);
      size_t n = sizeof r.value;
      while (n > 0 && r.value[n - 1] == 0) --n;
      hex(r.value, n ? n : 1, "       ");
      break;
    }
    default:
      break;
  }
}

// Prints the text of a key filled with the arguments on the error output.
template <typename... A>
void complain(const char* key, A... args) {
  char text[2048];
  msg_format(text, sizeof text, msg_get(key), args...);
  fputs(text, stderr);
}

// The failure of a table file in words, after the line with its code.
void say_why(const char* path, int rc, int err, const char* table = nullptr) {
  const char* why = nullptr;
  switch (rc) {
    case CT_EOPEN: why = err ? strerror(err) : "cannot open it"; break;
    case CT_ESEEK:
    case CT_EREAD: why = "it ends before its tables do (cut short?)"; break;
    case CT_EMAGIC: why = "not a configuration table file (it does not begin with \"CT\")"; break;
    case CT_EVERSION: why = "a table file of an unknown format version"; break;
    case CT_ECUT: why = "a table file of a set a tabmill run is putting in place or was cut short putting in place"; break;
    case CT_ENOTABLE: why = "a table of it is missing or has no data"; break;
    case CT_ERANGE: why = "a record lies outside its table"; break;
    case CT_ENOMEM: why = "out of memory"; break;
    default: why = "it cannot be read"; break;
  }
  if (table)
    fprintf(stderr, "ctdump: %s: table %s: %s\n", path, table, why);
  else
    fprintf(stderr, "ctdump: %s: %s\n", path, why);
}

int dump(const char* path) {
  CtFile ct{};
  errno = 0;
  int rc = ct_open(&ct, nullptr, path);
  if (rc != CT_OK) {
    const int err = errno;
    complain("CTD_OPEN", path, rc);
    say_why(path, rc, err);
    return 1;
  }
  printf("file %s\n", path);
  printf("magic 0x%04x version 0x%04x tables %u\n", ct.magic, ct.version, ct.table_count);
  printf("index:\n   #  type  name        offset   header  recsize    count\n");
  // A table that runs past the end of the file is refused when it is
  // selected: its name (kept in the entry) goes into the message.
  char bad[CT_NAME_LEN + 1] = "";
  for (uint32_t i = 0; i < ct.table_count; ++i) {
    if ((rc = ct_select_table(&ct, i)) != CT_OK) {
      if (rc == CT_EREAD) ct_get_text(bad, reinterpret_cast<const uint8_t*>(ct.entry.name), CT_NAME_LEN);
      break;
    }
    const CtIndexEntry& e = ct.entry;
    printf("%4u %5u  %-10.10s %7u %8u %8u %8u\n", i, e.type, e.name, e.data_offset,
           e.header_size, e.record_size, e.record_count);
  }
  Kind kind = kind_of(path);
  std::vector<uint8_t> buf;
  for (uint32_t i = 0; i < ct.table_count && rc == CT_OK; ++i) {
    if ((rc = ct_select_table(&ct, i)) != CT_OK) break;
    const CtIndexEntry e = ct.entry;
    printf("table %u \"%.10s\": %u records of %u bytes\n", i, e.name, e.record_count,
           e.record_size);
    if (e.data_offset == 0) {
      printf("  (no data)\n");
      continue;
    }
    if (e.header_size) {
      buf.resize(e.header_size);
      if ((rc = ct_read_table_header(&ct, buf.data())) != CT_OK) break;
      printf("  header:\n");
      hex(buf.data(), buf.size(), "    ");
    }
    // Buffers are sized only from an entry the container has checked against
    // the file: a table without records may name any record size.
    if (e.record_size == 0 || e.record_count == 0) continue;
    Kind k = size_of(kind) == e.record_size ? kind : K_NONE;
    buf.resize(e.record_size);
    for (uint32_t r = 0; r < e.record_count; ++r) {
      if ((rc = ct_read_record(&ct, buf.data(), r)) != CT_OK) break;
      if (k == K_NONE) {
        printf("  [%u]\n", r);
        hex(buf.data(), buf.size(), "    ");
      } else {
        show(k, r, buf.data());
      }
    }
  }
  ct_close(&ct);
  if (rc != CT_OK) {
    complain("CTD_READ", path, rc);
    say_why(path, rc, 0, bad[0] ? bad : nullptr);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  msg_init("ctdump");
  // The usage: asked for (--help) on standard output with exit code 0;
  // without a file, or after an unknown option, on standard error with 2.
  // --help also tells how tag ids are written, the notation that lansend
  // takes and prints too.
  const KxProg prog = {"ctdump", nullptr, [](FILE* to) {
                         const char* u = msg_get("CTD_USAGE");
                         fputs(u, to);
                         if (*u && u[strlen(u) - 1] != '\n') fputc('\n', to);
                         if (to == stdout)
                           fputs("Tag ids are shown as SSSS:OOOO, the segment and the offset in decimal\n"
                                 "(0007:0011); lansend takes and prints them the same way.\n",
                                 to);
                       }};
  kx_prog_start(&prog, argc, argv);
  if (argc < 2) {
    fputs("ctdump: no file named\n", stderr);
    kx_prog_usage(&prog, stderr);
    return KX_EXIT_USAGE;
  }
  for (int i = 1; i < argc; ++i)
    if (argv[i][0] == '-') kx_prog_bad_option(&prog, argv[i], KX_EXIT_USAGE);
  int status = 0;
  for (int i = 1; i < argc; ++i) status |= dump(argv[i]);
  return status;
}
